"""The gateway's GCM-family decryption takes only the whole 16-byte tag,
as the client's algorithm layer does: a tag cut to fewer bytes is refused
even when those bytes are the right ones."""
import pytest

from corvanta_gateway import qvel
from corvanta_gateway.qvel import AlgQOP, QvelError

KEY = bytes(range(0x40, 0x60))


@pytest.mark.parametrize("mode", [qvel.GCM, qvel.AEADGCM, qvel.GCM96])
@pytest.mark.parametrize("keep", [4, 12, 15])
def test_cut_tag_is_refused(mode, keep):
    qop = AlgQOP(key_size=128, mode=mode)
    iv = bytes(range(16))
    ct, tag = qvel.aes_encrypt(qop, KEY, iv, b"hello, gateway")
    assert qvel.aes_decrypt(qop, KEY, iv, ct, tag) == b"hello, gateway"
    with pytest.raises(QvelError) as e:
        qvel.aes_decrypt(qop, KEY, iv, ct, tag[:keep])
    assert e.value.status == 0xe4000146

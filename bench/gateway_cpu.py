"""CPU time of the simulated gateway as the bulk benches count it: this
process (which runs the gateway's threads) and its worker processes."""

import resource


def own_cpu():
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime


def gateway_cpu(gw):
    """CPU seconds of this process and of the gateway's worker processes."""
    own = own_cpu()
    return own, own + gw.workers.cpu_seconds()

add_library(cvt_warnings INTERFACE)
target_compile_options(cvt_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter -Werror=return-type)

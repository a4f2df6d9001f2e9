# Warnings are errors on every target, host and firmware alike.
set(RAMWRIGHT_WARNINGS -Wall -Wextra -Werror)

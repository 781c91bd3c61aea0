# shellcheck shell=bash disable=SC2034,SC2154  # a part of the tour: its globals are shared with the others
# Dashes every second on a line that never ends, until an interrupt.
demonstration long-running/dash-ticker signals 3 "dashes every second until an interrupt ends it"

text dash-ticker about <<'EOF_'
Three dashes every second, on one line that never ends; it flushes after
each write. After about three seconds the tour interrupts it.
EOF_
text dash-ticker predict <<'EOF_'
Do the dashes appear every second, though no line ends?
EOF_
text dash-ticker predict-pipe <<'EOF_'
Into a pipe: every second, or all at the end?
EOF_
text dash-ticker why <<'EOF_'
It flushes after each write, so the dashes appear at once in the terminal,
and in the pipe, too, they arrive every second. The interrupt ends it: it
has no handler for SIGINT.
EOF_

demo_dash_ticker() {
    prompt "$(typed dash-ticker)"
    start dash-ticker || return
    interrupt_later dash-ticker end-line
    finish_interrupted dash-ticker
}

demo_dash_ticker_piped() {
    begin_pipe "$(typed dash-ticker)" -n 3
    note "one line in pieces: it never ends, and each three dashes are flushed at once"
    start -o "$fifo" dash-ticker && interrupt_later dash-ticker
    end_pipe
    finish_interrupted dash-ticker
}

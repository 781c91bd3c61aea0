# shellcheck shell=bash disable=SC2034,SC2154  # a part of the tour: its globals are shared with the others
# A handler that answers every interrupt instead of ending the program.
demonstration signals/interrupt-hello signals 2 "a handler that answers Ctrl-C instead of ending"

text interrupt-hello about <<'EOF_'
It greets five times, a second apart; its handler answers every interrupt
(SIGINT, what Ctrl-C sends) with "OUCH !". The tour sends two.
EOF_
text interrupt-hello predict <<'EOF_'
Does the program end at the first interrupt? Does it still take five seconds?
EOF_
text interrupt-hello predict-pipe <<'EOF_'
Into a pipe: when do the lines arrive?
EOF_
text interrupt-hello why <<'EOF_'
The handler answers instead of ending the program, and each interrupt cuts
the current pause short, so the run takes less than five seconds. In the
pipe nothing arrives until the end: the times beside the lines show it.
EOF_

# Two interrupts to interrupt-hello, once its handler is in place, between greetings.
# Traced, the program is lifeline's child (its other child is the tracer), and the
# interrupts go to lifeline's group, as from the keyboard: lifeline passes them on.
interrupt_twice() {
    local job=$pid program=$pid group=${1-} started=${EPOCHREALTIME/./}
    if [[ $group ]]; then
        await has_child_running "$job" interrupt-hello
        program=$(child_running "$job" interrupt-hello)
    fi
    await catches "$program" 2 || warn "interrupt-hello installed no SIGINT handler"
    local _ pause=1.5
    for _ in 1 2; do
        nap "$pause"
        note "sending SIGINT (what Ctrl-C sends) to interrupt-hello (PID $program)"
        signal INT "$job" "$group"
        # Where a busy machine made the waits long, the second comes sooner, while the
        # program still greets.
        if ((${EPOCHREALTIME/./} - started > 2500000)); then pause=0.4; fi
    done
}

demo_interrupt_hello() {
    prompt "$(typed interrupt-hello)"
    start interrupt-hello || return
    interrupt_twice
    finish "$pid"
    expect interrupt-hello $? 0
}

demo_interrupt_hello_piped() {
    traced interrupt-hello
    begin_pipe "$(typed interrupt-hello)"
    start "${traced_opts[@]}" -o "$fifo" interrupt-hello && interrupt_twice ${traced_opts[@]+group}
    finish "$pid"
    expect interrupt-hello $? 0
    end_pipe
}

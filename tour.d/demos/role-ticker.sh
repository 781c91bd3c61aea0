# shellcheck shell=bash disable=SC2034,SC2154  # a part of the tour: its globals are shared with the others
# Raw writes to descriptor 1 beside one buffered line.
demonstration --hide block,exec,signal --alone creation/role-ticker splits 4 "parent and child writing unbuffered, side by side"

text role-ticker about <<'EOF_'
Parent and child each write their role straight to descriptor 1, once a
second, five times; only the closing line goes through the buffer.
EOF_
text role-ticker predict <<'EOF_'
Do parent and child take turns, and in which order?
EOF_
text role-ticker predict-pipe <<'EOF_'
Into a pipe: do the role lines still come every second? And the last line?
EOF_
text role-ticker why <<'EOF_'
The role lines skip the buffer, so in the pipe they still arrive every
second; each "This is the end! " waits in its buffer for the end of its
process. Which of the two writes first each second is up to the scheduler.
EOF_

demo_role_ticker() {
    run role-ticker
    expect role-ticker $? 0
}

demo_role_ticker_piped() {
    piped -t role-ticker
    expect role-ticker $? 0
}

# shellcheck shell=bash disable=SC2034,SC2154  # a part of the tour: its globals are shared with the others
# A child replaced by date, its buffered lines thrown away with the old program.
demonstration --stdio --hide block,signal,buffer --alone replace/date-child replacement 1 "a child turned into date while its parent waits for it"

text date-child about <<'EOF_'
The child prints two lines and replaces itself with the system's date; the
parent waits and prints the child's exit code.
EOF_
text date-child predict <<'EOF_'
Which lines appear, and in what order?
EOF_
text date-child predict-pipe <<'EOF_'
Into a pipe: are the child's two lines still there?
EOF_
text date-child why <<'EOF_'
In the pipe the child's two lines are gone: they were still in its buffer
when date replaced the program, and a replaced program's memory, its buffer
with it, is thrown away.
EOF_

demo_date_child() {
    run date-child
    expect date-child $? 0
}

demo_date_child_piped() {
    piped -t date-child
    expect date-child $? 0
}

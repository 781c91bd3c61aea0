# shellcheck shell=bash disable=SC2034,SC2154  # a part of the tour: its globals are shared with the others
# Text still buffered at a split, written by both processes.
demonstration --stdio --alone creation/hello-split splits 2 "buffered text copied by a split and written twice"

text hello-split about <<'EOF_'
It prints "Hello 1 ", splits, and both processes print "Hello 2 ".
EOF_
text hello-split predict <<'EOF_'
In the terminal, how many times does "Hello 1 " appear?
EOF_
text hello-split predict-pipe <<'EOF_'
And into a pipe?
EOF_
text hello-split why <<'EOF_'
In the terminal "Hello 1 " appears once; in the pipe twice, because it was
still in the buffer at the split and the child got a copy.
EOF_

demo_hello_split() {
    run hello-split
    expect hello-split $? 0
}

demo_hello_split_piped() {
    piped -t hello-split
    expect hello-split $? 0
}

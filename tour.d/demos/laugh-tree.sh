# shellcheck shell=bash disable=SC2034,SC2154  # a part of the tour: its globals are shared with the others
# Three splits, eight processes, one buffer copied at each split.
demonstration --stdio --hide block,signal,buffer --alone creation/laugh-tree splits 3 "three splits making eight processes"

text laugh-tree about <<'EOF_'
It prints "hee", splits, prints "ha", splits, prints "ho", splits again, and
a second later every process prints "Quorl ".
EOF_
text laugh-tree predict <<'EOF_'
How many of each word appear in the terminal?
EOF_
text laugh-tree predict-pipe <<'EOF_'
Into a pipe, how many lines in all, and in what order?
EOF_
text laugh-tree why <<'EOF_'
Three splits make eight processes: "hee" twice, "ha" four times, "ho" eight
times, and a second later "Quorl " eight times. In the pipe each process
writes, when it ends, the buffer that every split copied: eight blocks of
the same four lines (shown four to a row). The shell's prompt may come back
among the terminal's lines: nobody waits for the children.
EOF_

demo_laugh_tree() {
    run laugh-tree
    expect laugh-tree $? 0
}

demo_laugh_tree_piped() {
    piped -t -j 4 laugh-tree
    expect laugh-tree $? 0
}

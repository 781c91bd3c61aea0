# shellcheck shell=bash disable=SC2034,SC2154  # a part of the tour: its globals are shared with the others
# A program that becomes cat with fixed options.
demonstration replace/show-marked replacement 4 "a program that becomes cat: tabs and line ends shown"

text show-marked about <<'EOF_'
show-marked becomes cat -T -n -E on the file it is given: a sample that
ships with the suite.
EOF_
text show-marked predict <<'EOF_'
How will a tab and a line's end look?
EOF_
text show-marked why <<'EOF_'
Every line is numbered, every tab shown as ^I and every line end marked
with $: the output is cat's, as show-marked became cat.
EOF_

demo_show_marked() {
    run show-marked "$(shown "$sample")"
    expect show-marked $? 0
}

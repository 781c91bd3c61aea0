# shellcheck shell=bash disable=SC2034,SC2154  # a part of the tour: its globals are shared with the others
# The same, with the failed replacement tested.
demonstration replace/run-command-guarded replacement 3 "the same, with the failed replacement tested"

text run-command-guarded about <<'EOF_'
The same as run-command, with the failed replacement tested before the
report. It also gets a command that does not exist.
EOF_
text run-command-guarded predict <<'EOF_'
With a command that does not exist, what does it print, and with which status
does it end?
EOF_
text run-command-guarded why <<'EOF_'
When the replacement fails the program is still itself afterwards: it
reports the failure and ends with status 1.
EOF_

demo_run_command_guarded() {
    local later=$question  # the question is about the second run
    question=''
    run run-command-guarded sh -c 'echo "I am sh, process $$"'
    expect run-command-guarded $? 0
    note "run-command-guarded was started as process $pid: the same process, now sh"
    question=$later
    run run-command-guarded no-such-command
    local status=$?
    expect run-command-guarded $status 1
    note "run-command-guarded ended: $(ended $status)"
}

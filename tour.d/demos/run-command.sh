# shellcheck shell=bash disable=SC2034,SC2154  # a part of the tour: its globals are shared with the others
# A process that becomes the command it is given.
demonstration replace/run-command replacement 2 "a process that becomes the command it is given"

text run-command about <<'EOF_'
run-command replaces itself with the command named on its command line. The
command here prints its own process ID.
EOF_
text run-command predict <<'EOF_'
Is sh's process ID the one run-command was started as, or a new one?
EOF_
text run-command why <<'EOF_'
run-command does not start a new process: it becomes the command, and the
process ID stays the same.
EOF_

demo_run_command() {
    run run-command sh -c 'echo "I am sh, process $$"'
    expect run-command $? 0
    note "run-command was started as process $pid: the same process, now sh"
}

# shellcheck shell=bash disable=SC2034,SC2154  # a part of the tour: its globals are shared with the others
# A parent signalling its spinning child; the zombie left unwaited-for.
demonstration --stdio --hide block,disposition,buffer --alone signals/usr1-then-quit signals 1 "a parent signalling its spinning child; the zombie left"

text usr1-then-quit about <<'EOF_'
The parent sends its spinning child SIGUSR1 after three seconds, then
SIGQUIT after six, and ends at nine seconds. Nobody waits for the child.
EOF_
text usr1-then-quit predict <<'EOF_'
What does the child do with each signal, and what is it between its end and
its parent's?
EOF_
text usr1-then-quit predict-pipe <<'EOF_'
Into a pipe: when do the child's lines arrive, and the parent's?
EOF_
text usr1-then-quit why <<'EOF_'
The child reports SIGUSR1 and spins on, then reports SIGQUIT and ends.
Nobody waits for it, so until the parent ends it is a zombie, which the tour
lists with ps; how soon the zombie is then collected depends on what runs as
process 1. In the pipe each process's lines arrive when it ends.
EOF_

# ps of the processes given, indented, as the tour's own lines; nothing once all are gone.
ps_of() {
    local rows
    rows=$(ps -o pid,ppid,stat,etime,args -p "$1") || return 0
    printf '%s\n' "$rows" | sed 's/^/   /' | own_lines
}

demo_usr1_then_quit() {
    prompt "$(typed usr1-then-quit)"
    start usr1-then-quit || return
    local parent=$pid child=
    await has_child "$parent"
    child=$(ps -o pid= --ppid "$parent")
    child=${child// /}
    if [[ $child ]] && await zombie_or_gone "$child" "$parent" &&
        [[ $(state_of "$child") == Z ]]; then
        note "the child has ended; its parent does not wait for it, so it is a zombie:"
        ps_of "$parent,$child"
    else
        warn "no zombie of usr1-then-quit was seen"
        child=''
    fi
    finish "$parent"
    local status=$?
    if [[ $child ]]; then
        # The zombie passes to the system's collector, which takes it at once as a rule.
        local tries=40
        while [[ $(state_of "$child") ]] && ((--tries > 0)); do nap 0.05; done
        if [[ $(state_of "$child") ]]; then
            note "the parent has ended; the zombie passed to process $(ps -o ppid= -p "$child" | tr -d ' '), which has not collected it yet:"
            ps_of "$parent,$child"
        else
            note "the parent has ended, and the zombie has gone: its new parent collected it"
        fi
    fi
    expect usr1-then-quit $status 0
}

demo_usr1_then_quit_piped() {
    piped -t usr1-then-quit
    expect usr1-then-quit $? 0
}

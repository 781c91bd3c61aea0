# shellcheck shell=bash disable=SC2034,SC2154  # a part of the tour: its globals are shared with the others
# Whole 20-byte buffers written raw, zero bytes and all.
demonstration --alone creation/role-once splits 5 "whole buffers written, zero bytes and all"

text role-once about <<'EOF_'
Parent and child each write a whole 20-byte buffer to descriptor 1: their
text and the zero bytes after it.
EOF_
text role-once predict <<'EOF_'
What does the terminal show of the zero bytes?
EOF_
text role-once predict-pipe <<'EOF_'
How many bytes come out of the pipe?
EOF_
text role-once why <<'EOF_'
The terminal shows no zeros; from the pipe the tour shows every byte, \0 for
a zero: 40 in all, 20 from each process.
EOF_

# A file as rows of 20 bytes, one write of role-once each, with \n and \0 spelt out.
show_bytes() {
    local row text field i
    od -An -v -c -w20 "$1" | while IFS= read -r row; do
        text=
        for ((i = 0; i < ${#row}; i += 4)); do
            field=${row:i:4}
            field=${field##* }
            text+=${field:- }
        done
        printf '%s  pipe |%s %s\n' "$c_pipe" "$c_off" "$text"
    done
}

demo_role_once() {
    run role-once
    expect role-once $? 0
}

demo_role_once_piped() {
    traced role-once
    pipe_heading "$(typed role-once)"
    cat <"$fifo" >"$tmp/bytes" &
    reader=$!
    start "${traced_opts[@]}" -o "$fifo" role-once || return
    finish "$pid"
    expect role-once $? 0
    wait "$reader"
    show_bytes "$tmp/bytes"
    note "$(wc -c <"$tmp/bytes") bytes came out of the pipe"
}

# shellcheck shell=bash disable=SC2034,SC2154  # a part of the tour: its globals are shared with the others
# lifeline's pictures of the runs into the pipe.

tracing=''  # yes or no, once lifeline has been tried

# Whether lifeline can trace here; tried once, and said once when it cannot.
can_trace() {
    if [[ -z $tracing ]]; then
        tracing=no
        if [[ ! -x $bin/lifeline ]]; then
            note "lifeline is not built here; going on without its pictures"
        else
            timeout 15 "$bin/lifeline" true </dev/null >/dev/null 2>&1
            case $? in
                0) tracing=yes ;;
                125) note "lifeline cannot trace here; going on without its pictures" ;;
                *) note "lifeline does not work here; going on without its pictures" ;;
            esac
        fi
    fi
    [[ $tracing == yes ]]
}

picture_of=''  # the traced command as typed, once a run has been traced

# The demonstrations whose lesson is text held in a stdio buffer: lifeline shows the
# buffer itself for them (--stdio).
shows_buffer() {
    [[ ${demo_stdio[$1]-} ]]
}

# lifeline's options for the picture of program NAME, into the array picture_opts;
# with svg, for its SVG too. A picture that leaves the buffer's rows out needs no
# --stdio (its splits, execs and ends say what the buffer held all the same), and so
# its command stays short enough for a line of 80 columns; its SVG keeps them.
picture_options() {
    picture_opts=()
    local hide=${demo_hide[$1]-} stdio=''
    shows_buffer "$1" && stdio=1
    if [[ $stdio && ,$hide, == *,buffer,* && ${2-} != svg ]]; then
        stdio='' hide=,$hide,
        hide=${hide//,buffer,/,}
        hide=${hide#,} hide=${hide%,}
    fi
    [[ $stdio ]] && picture_opts+=(--stdio)
    [[ $hide ]] && picture_opts+=(--hide "$hide")
    return 0
}

# traced NAME [-C]: the options of start that trace program NAME into the tour's
# picture file, where lifeline can trace; -C when it runs in the programs' folder.
traced() {
    traced_opts=()
    can_trace || return 0
    local picture_opts
    picture_options "$1"
    local opts=${picture_opts[*]+ ${picture_opts[*]}}
    if [[ ${2-} ]]; then
        picture_of="$(into_bin)$(typed_in_bin lifeline)$opts $(typed_in_bin "$1") | cat"
    else
        picture_of="$(typed lifeline)$opts $(typed "$1") | cat"
    fi
    rm -f -- "$tmp/picture"
    traced_opts=(-t "$tmp/picture")
}

# "$ COMMAND" broken at blanks onto continued lines where wider than the terminal, so
# that the pager counts the rows it takes.
folded() {
    local line="\$ $1" width=$((cols ? cols : 80)) cut
    while ((${#line} > width)); do
        cut=${line:0:width-2}
        cut=${cut% *}
        [[ $cut == *' '* && ${#cut} -gt 4 ]] || break
        printf '%s \\\n' "$cut"
        line="    ${line:${#cut}+1}"
    done
    printf '%s\n' "$line"
}

# The picture lifeline drew of the run just shown, if it was traced. With --step
# on a terminal it waits until what came before has been read, and is paged.
picture_last() {
    [[ $picture_of ]] || return 0
    if [[ ! -s $tmp/picture ]]; then
        warn "lifeline drew no picture"
        picture_of=''
        return
    fi
    {
        printf '%s-- What lifeline saw of that run: every write, split, signal and end, in time.%s\n' "$c_pipe" "$c_off" | say
        folded "$picture_of" | while IFS= read -r line; do printf '%s%s%s\n' "$c_cmd" "$line" "$c_off"; done
        cat -- "$tmp/picture"
    } >"$tmp/picture-page"
    picture_of=''
    if ((region)); then
        key "Enter: what lifeline saw of it, q: quit"
    else
        echo
    fi
    paged "$tmp/picture-page"
}


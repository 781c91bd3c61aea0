# shellcheck shell=bash disable=SC2034,SC2154  # a part of the tour: its globals are shared with the others
# The screen: colour, the region under a demonstration's text, and the tour's own words.

if [[ -t 1 && ${TERM:-dumb} != dumb && -z ${NO_COLOR:-} ]]; then
    c_head=$'\e[1;34m' c_tour=$'\e[36m' c_pipe=$'\e[33m' c_cmd=$'\e[1m' c_off=$'\e[0m'
else
    c_head='' c_tour='' c_pipe='' c_cmd='' c_off=''
fi

# With --step on a terminal each demonstration starts on a clear screen, and what
# follows its explanation scrolls in a region beneath it, so the explanation stays
# in view on a screen of 24 lines.
screen=0 rows=0 cols=0 header=0 region=0
if [[ -t 1 ]]; then
    # The size of the terminal written to, which may not be the one keys come from.
    { read -r rows cols < <(stty size <&5 2>/dev/null); } 5>&1
    [[ $rows =~ ^[0-9]+$ && $cols =~ ^[0-9]+$ ]] || rows=0 cols=0
fi
if ((step && rows >= 12 && cols >= 20)) && [[ ${TERM:-dumb} != dumb ]]; then
    screen=1
fi

# With --step, keys typed while a program runs are not echoed into its output;
# the terminal's settings come back when the tour ends.
keys_saved=''
if ((step)); then
    keys_saved=$(stty -g 2>/dev/null) && stty -echo 2>/dev/null
fi

# lifeline's pictures are as wide as the tour's terminal (80 columns elsewhere).
picture_width=()
if [[ -t 1 ]]; then
    exec 3>&1
    columns=$(stty size <&3 2>/dev/null)
    exec 3>&-
    columns=${columns#* }
    [[ $columns =~ ^[0-9]+$ ]] && ((columns >= 20 && columns <= 1000)) && picture_width=(--width "$columns")
fi

# The screen as it was: no region, the cursor on its last line.
leave_region() {
    if ((region)); then
        printf '\e[r\e[%d;1H' "$rows"
        region=0
    fi
}

# The region emptied, the cursor at its top.
clear_region() {
    ((region)) && printf '\e[%d;1H\e[J' $((header + 1))
}

# Heading of demonstration NUMBER, NAME.
open_demo() {
    if ((screen)); then
        leave_region
        printf '\e[H\e[2J'
    else
        echo
    fi
    printf '%s[%d/%d] %s%s\n' "$c_head" "$1" "${#names[@]}" "$2" "$c_off"
    header=1
}

# A paragraph of the tour's own from standard input, wrapped again at word
# boundaries below 80 columns.
say() {
    if ((cols && cols < 80)); then
        tr '\n' ' ' | sed 's/ $//' | fold -s -w "$cols" | sed 's/ $//'
        echo
    else
        cat
    fi
}

# Rows that a line of text takes on the screen.
rows_of() {
    local text=$1 n
    ((cols)) || { echo 1; return; }
    n=${#text}
    echo $((n ? (n + cols - 1) / cols : 1))
}

# The text between headings, indented; read from standard input. Below 80
# columns its paragraphs are wrapped again at word boundaries; a line indented
# further (a command) stands alone. Not again when a stage is run again.
about() {
    local line text='' width=$((cols - 2)) paras=()
    if ((again)); then
        cat >/dev/null
        capture_begin
        return
    fi
    while IFS= read -r line; do
        if ((cols && cols < 80)) && [[ $line != ' '* ]]; then
            text+="${text:+ }$line"
            continue
        fi
        [[ $text ]] && paras+=("$text") text=''
        paras+=("$line")
    done
    [[ $text ]] && paras+=("$text")
    for text in "${paras[@]}"; do
        if ((cols && cols < 80)) && [[ $text != ' '* ]]; then
            while IFS= read -r line; do
                printf '  %s\n' "${line% }"
                header=$((header + 1))
            done < <(fold -s -w "$width" <<<"$text")
        else
            printf '  %s\n' "$text"
            header=$((header + $(rows_of "  $text")))
        fi
    done
    echo
    header=$((header + 1))
    if ((screen && header + 6 <= rows)); then
        printf '\e[%d;%dr\e[%d;1H' $((header + 1)) "$rows" $((header + 1))
        region=1
    fi
    capture_begin
}


# What the tour itself does or sees while a program runs.
note() {
    printf '%s>> %s%s\n' "$c_tour" "$*" "$c_off"
    own ">> $*"
}

warn() {
    printf '%s: %s\n' "$me" "$*" >&2
    trouble=1
}

# A path as the user would type it from their working directory.
shown() {
    if [[ $1 == "$PWD"/* ]]; then
        printf '%s' "${1#"$PWD"/}"
    else
        printf '%s' "$1"
    fi
}

# A program of $bin as the user would type it: its name alone where the search
# path finds it there (or the file it links to), else a path that can be typed
# as it stands.
typed() {
    local path
    if [[ $(command -v -- "$1") -ef $bin/$1 ]]; then
        printf '%s' "$1"
    else
        path=$(shown "$bin/$1")
        [[ $path == */* ]] || path=./$path
        printf '%s' "$path"
    fi
}

# The same, typed in $bin itself.
typed_in_bin() {
    if [[ $(command -v -- "$1") -ef $bin/$1 ]]; then
        printf '%s' "$1"
    else
        printf './%s' "$1"
    fi
}

# The change of directory into $bin, as the user would type it.
into_bin() {
    [[ $bin == "$PWD" ]] || printf 'cd %s && ' "$(shown "$bin")"
}

# Arguments as a shell command line.
quoted() {
    local a words=()
    for a; do
        if [[ $a =~ ^[A-Za-z0-9_./=:+-]+$ ]]; then
            words+=("$a")
        else
            words+=("'${a//\'/\'\\\'\'}'")
        fi
    done
    printf '%s' "${words[*]}"
}

# prompt COMMAND: a command as the user would type it, after the question to
# predict its output, if one is due: with --step the run waits for Enter.
prompt() {
    ask
    printf '%s$ %s%s\n' "$c_cmd" "$*" "$c_off"
    own "$ $*"
    predict_stop
}

question='' # the question due before the next command
asked=''    # set once it is asked, until its stop

# The question due, asked: it stays in view above the command and its run.
ask() {
    [[ $question ]] || return 0
    local line
    while IFS= read -r line; do
        printf '%s%s%s\n' "$c_tour" "$line" "$c_off"
        own "$line"
    done < <(printf 'Predict: %s\n' "${question//$'\n'/ }" | fold -s -w $((cols && cols < 80 ? cols : 79)) | sed 's/ $//')
    question='' asked=1
}

# With --step, after a question: Enter runs the command.
predict_stop() {
    [[ $asked ]] || return 0
    asked=''
    if ((step)); then
        key "Enter: run it, q: quit"
        until [[ -z $pressed ]]; do key "Enter: run it, q: quit"; done
    fi
    return 0
}

# The demonstration's explanation, after its runs: beneath the last view where
# the region holds both, else on a page of its own behind a stop.
explain() {
    local text=${texts[$current:why]-} used=0 line
    [[ $text ]] || return 0
    {
        printf '%s-- Why:%s\n' "$c_pipe" "$c_off"
        while IFS= read -r line; do printf '  %s\n' "$line"; done < <(say <<<"$text")
    } >"$tmp/why"
    if [[ ${1-} == --append ]]; then
        { echo; cat -- "$tmp/why"; } >>"$2"
        return
    fi
    # Beneath the live run where the region holds both: no stop needed.
    if ((region)); then
        while IFS= read -r line; do
            used=$((used + $(rows_of "$line")))
        done < <(shown_run; echo; cat -- "$tmp/why")
        if ((used + 1 > rows - header)); then
            key "Enter: why, q: quit"
            paged "$tmp/why"
            return
        fi
    fi
    echo
    cat -- "$tmp/why"
}

# "1 demonstration", "2 demonstrations".
demonstrations() {
    if (($1 == 1)); then
        printf '1 demonstration'
    else
        printf '%d demonstrations' "$1"
    fi
}


# shellcheck shell=bash disable=SC2034,SC2154  # a part of the tour: its globals are shared with the others
# The slides: each demonstration's runs and pictures written into a folder, in
# lesson order, with an index page that shows them all.
#
# For each demonstration NN-NAME (NN its place in the tour):
#   NN-NAME.txt           what the tour shows of it on a terminal of 80 columns:
#                         the question, the terminal's run, the pipe's, both side
#                         by side with their times, the explanation, lifeline's picture
#   NN-NAME-terminal.svg  lifeline's drawing of the program run on a terminal
#   NN-NAME-pipe.svg      lifeline's drawing of its run into the pipe
#   NN-NAME.html          lifeline's page of that run into the pipe, to step through
# the drawings where lifeline is built and can trace, and where the tour traces
# the demonstration (a terminal's run only for the programs that end alone).

# HTML-escaped standard input.
html_escaped() {
    sed 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g; s/"/\&quot;/g'
}

# slide_terminal_svg NAME FILE: lifeline's drawing of program NAME run alone on a
# terminal of its own, in the programs' folder.
slide_terminal_svg() {
    local stdio=()
    shows_buffer "$1" && stdio=(--stdio)
    (cd -- "$bin" && SHELL=$BASH timeout 60 script -qfec \
        "stty cols 80 rows 24 2>/dev/null; exec $(quoted "$bin/lifeline" -o /dev/null --svg "$2" "${stdio[@]}" -- "./$1")" \
        /dev/null </dev/null >/dev/null 2>&1)
}

write_slides() {
    mkdir -p -- "$slides" || exit 1
    slides=$(cd -- "$slides" && pwd) || exit 1
    if ! command -v script >/dev/null; then
        echo "$me: --slides needs script(1) to run the demonstrations on a terminal (Debian package util-linux)" >&2
        exit 1
    fi
    local self i name base n lesson index=$slides/index.html failed=()
    self=$(readlink -f -- "$0")
    # In the lessons' order, whatever the order given.
    local ordered=()
    for name in "${table[@]}"; do
        [[ " ${names[*]} " == *" $name "* ]] && ordered+=("$name")
    done
    names=("${ordered[@]}")
    tracing=''
    can_trace >/dev/null
    {
        cat <<'EOF'
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>process-lab: the tour's demonstrations</title>
<style>
body { font-family: sans-serif; max-width: 60em; margin: 2em auto; }
pre { background: #f4f4f4; padding: 0.5em; overflow-x: auto; font-size: 90%; }
img { max-width: 100%; border: 1px solid #ccc; }
.predict { font-weight: bold; }
</style>
</head>
<body>
<h1>process-lab: the tour's demonstrations, lesson by lesson</h1>
EOF
    } >"$index"
    lesson=''
    for i in "${!names[@]}"; do
        name=${names[i]}
        printf -v n '%02d' $((i + 1))
        base=$slides/$n-$name
        printf '%s %s\n' "$n" "$name"
        rm -f -- "$base.txt" "$base-terminal.svg" "$base-pipe.svg" "$base.html"
        # The tour of this one alone, on a terminal, as a class sees it without --step.
        SHELL=$BASH NO_COLOR=1 TOUR_SLIDE_SVG=$base-pipe.svg TOUR_SLIDE_HTML=$base.html script -qfec \
            "stty cols 80 rows 24 2>/dev/null; exec $(quoted "$self" --bin "$bin" "$name")" \
            "$tmp/slide" </dev/null >/dev/null 2>&1 || failed+=("$name")
        shown_run "$tmp/slide" | sed -n '/^\[1\/1\]/,$p' | sed '/^The tour is over/d' | sed '${/^$/d}' >"$base.txt"
        if [[ $tracing == yes && ${demo_alone[$name]} ]]; then
            slide_terminal_svg "$name" "$base-terminal.svg" || rm -f -- "$base-terminal.svg"
        fi
        {
            if [[ ${demo_lesson[$name]} != "$lesson" ]]; then
                lesson=${demo_lesson[$name]}
                local entry words=''
                for entry in "${lessons[@]}"; do
                    [[ ${entry%%|*} == "$lesson" ]] && words=${entry#*|}
                done
                printf '<h2>%s: %s</h2>\n' "$lesson" "$(html_escaped <<<"$words")"
            fi
            printf '<h3 id="%s">%s %s</h3>\n<p>%s</p>\n' "$name" "$n" "$name" "$(html_escaped <<<"${demo_shows[$name]}")"
            printf '<p>%s</p>\n' "$(html_escaped <<<"${texts[$name:about]-}")"
            [[ ${texts[$name:predict]-} ]] &&
                printf '<p class="predict">Predict: %s</p>\n' "$(html_escaped <<<"${texts[$name:predict]}")"
            [[ ${texts[$name:predict-pipe]-} ]] &&
                printf '<p class="predict">Predict: %s</p>\n' "$(html_escaped <<<"${texts[$name:predict-pipe]}")"
            printf '<p><a href="%s">The runs as the tour shows them</a></p>\n<pre>%s</pre>\n' \
                "$n-$name.txt" "$(html_escaped <"$base.txt")"
            [[ -s $base-terminal.svg ]] &&
                printf '<p>lifeline, on a terminal:</p>\n<p><img src="%s" alt="lifeline: %s on a terminal"></p>\n' "$n-$name-terminal.svg" "$name"
            [[ -s $base-pipe.svg ]] &&
                printf '<p>lifeline, into a pipe:</p>\n<p><img src="%s" alt="lifeline: %s into a pipe"></p>\n' "$n-$name-pipe.svg" "$name"
            [[ -s $base.html ]] && printf '<p><a href="%s">lifeline'"'"'s page of the run</a></p>\n' "$n-$name.html"
        } >>"$index"
    done
    printf '</body>\n</html>\n' >>"$index"
    echo "The slides are in $(shown "$slides"): open $(shown "$index")."
    if ((${#failed[@]})); then
        echo "$me: $(demonstrations ${#failed[@]}) did not run as they should: ${failed[*]}" >&2
        exit 1
    fi
}

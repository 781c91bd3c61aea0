# shellcheck shell=bash disable=SC2034,SC2154  # a part of the tour: its globals are shared with the others
# The lessons, the demonstrations that register themselves in them, and the
# tour's command line.

# The lessons in the order of teaching (name|a few words), and other groups a
# name can select (name|a few words|its demonstrations). The worksheets of
# process-lab-exercises(7) follow the same lessons.
lessons=(
  "splits|one process becomes two, then eight"
  "replacement|a process becomes another program; its parent waits"
  "signals|caught, sent, ending a program; a zombie"
  "rendezvous|two programs agree through signals"
)
groups=(
  "buffering|text held in the buffer, or written at once|hello-split laugh-tree role-ticker role-once date-child dash-ticker"
)

# What the demonstrations' files register, by name.
declare -A demo_source demo_lesson demo_place demo_shows demo_stdio demo_hide demo_alone texts
demo_names=()

# demonstration [--stdio] [--hide KIND,...] [--alone] FOLDER/NAME LESSON PLACE WHAT:
# a demonstration of program NAME (its source FOLDER/NAME.cpp), at PLACE (a number)
# in LESSON, showing WHAT. With --stdio lifeline shows its stdio buffers, as its
# lesson is text held there; --hide leaves kinds of rows that are not the lesson out
# of lifeline's picture, so that it fits in few screens; --alone: run without
# arguments in the programs' folder it ends on its own, so that the slides can
# trace it on a terminal.
demonstration() {
    local stdio='' hide='' alone=''
    while [[ $1 == --* ]]; do
        case $1 in
            --stdio) stdio=1 ;;
            --hide) hide=$2; shift ;;
            --alone) alone=1 ;;
        esac
        shift
    done
    local name=${1#*/}
    demo_alone[$name]=$alone
    demo_source[$name]=$1 demo_lesson[$name]=$2 demo_place[$name]=$3 demo_shows[$name]=$4
    demo_stdio[$name]=$stdio demo_hide[$name]=$hide
    demo_names+=("$name")
}

# text NAME KIND: a text of the demonstration from standard input: about (before
# its first run), predict (the question before its live run), predict-pipe (the
# one before its run into the pipe), why (after its runs).
text() {
    texts[$1:$2]=$(cat)
}

# The demonstrations of the folder, each file one, then ordered lesson by lesson.
load_demonstrations() {
    local file lesson name order=()
    for file in "$lib"/demos/*.sh; do
        # shellcheck source=/dev/null
        source "$file" || exit 1
    done
    for lesson in "${!lessons[@]}"; do
        for name in "${demo_names[@]}"; do
            [[ ${demo_lesson[$name]} == "${lessons[lesson]%%|*}" ]] &&
                order+=("$(printf '%02d %03d %s' "$lesson" "${demo_place[$name]}" "$name")")
        done
    done
    table=()
    while read -r _ _ name; do
        table+=("$name")
    done < <(printf '%s\n' "${order[@]}" | sort)
}

usage() {
    local own='building them into build/bin'
    [[ $installed ]] && own='the installed ones'
    cat <<EOF_
Usage: $me [--step] [--bin DIR] [NAME...]
       $me --slides DIR [--bin DIR] [NAME...]
       $me --list
Shows each program of the suite at work, with what to watch for.
  NAME...      only these demonstrations, or a lesson's or group's
               ($me --list names them)
  --step       stop for a key from the terminal: before each run, with the
               command and a question to predict its output (Enter runs it),
               after each run (r runs it again), before each long view (b goes
               back a page in one); q quits at any stop
  --slides DIR write each demonstration's runs and pictures into DIR, in
               lesson order, with an index page, instead of showing them
  --bin DIR    run the programs in DIR instead of $own
Ctrl-C ends the tour at any point, with every program it started. Colour is
used on a terminal unless NO_COLOR is set.
EOF_
}

fail_usage() {
    printf '%s: %s\n' "$me" "$1" >&2
    printf "Try '%s --help', or '%s --list' for the demonstrations.\n" "$me" "$me" >&2
    exit 2
}

# Whether NAME is a demonstration.
is_demo() {
    [[ -n ${1-} && -n ${demo_source[$1]+set} ]]
}

# The demonstrations of a lesson or group, or nothing.
members_of() {
    local entry name found=()
    for entry in "${lessons[@]}"; do
        [[ ${entry%%|*} == "$1" ]] || continue
        for name in "${table[@]}"; do
            [[ ${demo_lesson[$name]} == "$1" ]] && found+=("$name")
        done
        printf '%s' "${found[*]}"
        return
    done
    for entry in "${groups[@]}"; do
        [[ ${entry%%|*} == "$1" ]] && { printf '%s' "${entry##*|}"; return; }
    done
}

# The lessons and their demonstrations, in a screen of 24 rows.
list_demonstrations() {
    local lesson group words members name
    echo "The demonstrations in the order the tour runs them; a lesson's or a group's"
    echo "name runs its demonstrations."
    for lesson in "${lessons[@]}"; do
        IFS='|' read -r group words <<<"$lesson"
        printf '%s: %s\n' "$group" "$words"
        for name in $(members_of "$group"); do
            printf '  %-20s %s\n' "$name" "${demo_shows[$name]}"
        done
    done
    for group in "${groups[@]}"; do
        IFS='|' read -r group words members <<<"$group"
        printf '%s: %s:\n' "$group" "$words"
        fold -s -w 76 <<<"$members" | sed 's/ *$//; s/^/  /'
    done
}

# The command line into bin, list, step, slides and names.
read_options() {
    bin='' list='' step=0 slides=''
    names=()
    while (($#)); do
        case $1 in
            --list) list=1 ;;
            --step) step=1 ;;
            --bin) (($# >= 2)) || fail_usage "--bin needs a directory"; bin=$2; shift ;;
            --bin=*) bin=${1#--bin=} ;;
            --slides) (($# >= 2)) || fail_usage "--slides needs a directory"; slides=$2; shift ;;
            --slides=*) slides=${1#--slides=} ;;
            -h | --help) usage; exit 0 ;;
            --) shift; names+=("$@"); break ;;
            -*) fail_usage "unknown option '$1'" ;;
            *) names+=("$1") ;;
        esac
        shift
    done
    if [[ $list ]]; then
        list_demonstrations
        exit 0
    fi
    # Names as given, each lesson or group by its demonstrations, each once.
    local chosen=() name
    for name in ${names[@]+"${names[@]}"}; do
        if [[ $(members_of "$name") ]]; then
            # shellcheck disable=SC2207  # names are single words
            chosen+=($(members_of "$name"))
        elif is_demo "$name"; then
            chosen+=("$name")
        else
            fail_usage "no demonstration or lesson is called '$name'"
        fi
    done
    names=()
    for name in ${chosen[@]+"${chosen[@]}"}; do
        [[ " ${names[*]-} " == *" $name "* ]] || names+=("$name")
    done
    ((${#names[@]})) || names=("${table[@]}")
    if ((step)) && [[ $slides ]]; then
        fail_usage "--step and --slides do not go together"
    fi
    if ((step)) && [[ ! -t 0 ]]; then
        fail_usage "--step waits for keys from a terminal, and standard input is not one"
    fi
    if [[ $bin ]]; then
        [[ -d $bin ]] || fail_usage "--bin: '$bin' is not a directory"
        bin=$(cd -- "$bin" && pwd)
    fi
}

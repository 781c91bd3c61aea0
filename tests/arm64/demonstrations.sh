#!/usr/bin/env bash
# Traces the tour's demonstrations that end by themselves with lifeline, output to a
# pipe as in the tour's second runs: for each, its picture, its JSON Lines and what it
# wrote go to OUT-DIR/NAME.{picture,jsonl,out}. `compare` holds two such folders to
# each other byte for byte once numbers, times and the build's folder are left out.
# Usage: demonstrations.sh run BIN-DIR OUT-DIR (BIN-DIR: a build's bin/, in the tree)
#        demonstrations.sh compare DIR-A DIR-B
set -uo pipefail
export LC_ALL=C

# name|lifeline's options|program and arguments
demos=(
    "hello-split|--stdio|hello-split"
    "date-child|--stdio|date-child"
    "laugh-tree|--stdio|laugh-tree"
    "run-command||run-command sh -c echo\${IFS}I\${IFS}am\${IFS}sh"
    "run-command-guarded||run-command-guarded no-such-command"
    "show-marked||show-marked ../../tour-files/tabs.txt"
    "role-once||role-once"
)

run() {
    local bin=$1 out=$2 status=0
    mkdir -p "$out"
    out=$(cd "$out" && pwd)
    for d in "${demos[@]}"; do
        IFS='|' read -r name opts command <<<"$d"
        read -ra argv <<<"$command"
        argv[0]=./${argv[0]}
        read -ra options <<<"$opts"
        # In the programs' folder, so that no build's folder shows, with the same PATH
        # everywhere; the program's output to a pipe, the picture wide enough that no
        # row is cut (where a number's width would move the cut).
        (cd "$bin" && env -i PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 HOME=/ \
            timeout 120 ./lifeline "${options[@]}" --width 1000 --json "$out/$name.jsonl" \
            -o "$out/$name.picture" -- "${argv[@]}" </dev/null 2>"$out/$name.err" | cat >"$out/$name.out"
            exit "${PIPESTATUS[0]}")
        local rc=$?
        echo "$rc" >"$out/$name.status"
        [[ -s $out/$name.picture ]] || { echo "demonstrations: $name drew no picture (status $rc)"; status=1; }
    done
    return $status
}

# Each process's story, named by its line of forks (1, 1.1, 1.2, ...), as the order
# between processes is the scheduler's: its events in order, with times and process IDs
# left out and numbers made N; its rows of the picture, their words with numbers made N;
# the picture's last line; the bytes the programs wrote, in order of their value. What
# timing moves within a process is held apart: the signals it got are compared as a set,
# not where they came or how many times (the kernel merges a signal sent again before it
# is taken), and SIGCHLD not at all (it comes only to a parent still alive); a text entry
# into a buffer may be seen in one event or in parts (when a stop comes between the
# stores of its pointer and of its bytes), so consecutive ones are merged (in the
# picture, their rows are one row); whether an ended child shows as a zombie is left out.
compare() {
    python3 - "$1" "$2" "${demos[@]}" <<'PY'
import json, re, sys

a, b, demos = sys.argv[1], sys.argv[2], [d.split('|')[0] for d in sys.argv[3:]]
PIDS = ('pid', 'tid', 'child', 'target', 'from', 'parent')
TIMES = ('t', 'end')

def numbers(text):
    return re.sub(r' +', ' ', re.sub(r'\d+(\.\d+)?', 'N', text))

def story(folder, name):
    events = [json.loads(l) for l in open(f'{folder}/{name}.jsonl')]
    names, forks = {}, {}
    if events:
        names[events[0]['pid']] = '1'
    for e in events:
        if e.get('event') == 'fork' and 'child' in e and e['pid'] in names:
            forks[e['pid']] = forks.get(e['pid'], 0) + 1
            names.setdefault(e['child'], f"{names[e['pid']]}.{forks[e['pid']]}")
    named = lambda v: names.get(v, 'other')
    procs, signals = {}, {}
    for e in events:
        e = {k: (named(v) if k in PIDS and isinstance(v, int) else v) for k, v in e.items() if k not in TIMES}
        if e.get('event') == 'signal':
            if e.get('signal') != 'SIGCHLD':
                signals.setdefault(e['pid'], set()).add(numbers(json.dumps(e, sort_keys=True)))
            continue
        seq = procs.setdefault(e['pid'], [])
        if e.get('event') == 'buffer' and seq and seq[-1].get('event') == 'buffer' and seq[-1]['stream'] == e['stream']:
            e = dict(e, data=seq[-1]['data'] + e['data'])
            seq.pop()
        seq.append(e)
    procs = {k: [numbers(json.dumps(e, sort_keys=True)) for e in v] for k, v in procs.items()}
    rows, last = {}, ''
    for line in open(f'{folder}/{name}.picture'):
        line = line.rstrip('\n')
        m = re.match(r'^\D*?\d+\.\d+ (\d+) (.*)$', line)
        if m:
            text = numbers(re.sub(r' (->|\u2192) zombie$', '', m.group(2)))
            text = re.sub(r'\S*(\u2026|\.\.\.)$', '\u2026', text)  # where a row is still cut
            seq = rows.setdefault(named(int(m.group(1))), [])
            if text.startswith('signal '):
                if not text.startswith('signal SIGCHLD'):
                    signals.setdefault('rows ' + named(int(m.group(1))), set()).add(text)
            else:
                # Its text is held to the JSON Lines': here only that an entry came.
                text = re.sub(r"^(\w+)'s buffer takes .*", r"\1's buffer takes text", text)
                if not (text.endswith("'s buffer takes text") and seq and seq[-1] == text):
                    seq.append(text)
        elif line.strip() and 'the row' not in line:
            last = numbers(line)
    out = ''.join(sorted(numbers(open(f'{folder}/{name}.out', errors='replace').read())))
    status = open(f'{folder}/{name}.status').read().strip()
    return {'events': procs, 'signals': {k: sorted(v) for k, v in signals.items()}, 'picture': rows,
            'summary': last, 'output': out, 'status': status, 'rows': sum(map(len, rows.values()))}

def show(v):
    v = str(v)
    return v if len(v) < 300 else v[:300] + '...'

bad = 0
for name in demos:
    try:
        x, y = story(a, name), story(b, name)
    except (OSError, ValueError) as err:
        print(f'demonstrations: {name}: {err}')
        bad = 1
        continue
    for part in x:
        if x[part] != y[part]:
            bad = 1
            print(f"demonstrations: {name}'s {part} differs:")
            if isinstance(x[part], dict):
                for k in sorted(set(x[part]) | set(y[part]), key=str):
                    if x[part].get(k) != y[part].get(k):
                        print(f'  process {k}:\n    {show(x[part].get(k))}\n    {show(y[part].get(k))}')
            else:
                print(f'    {show(x[part])}\n    {show(y[part])}')
if not bad:
    print(f'demonstrations: the {len(demos)} pictures, JSON Lines and outputs are the same ({sum(story(b, n)["rows"] for n in demos)} rows)')
sys.exit(bad)
PY
}

case ${1-} in
    run) run "$2" "$3" ;;
    compare) compare "$2" "$3" ;;
    *) echo "usage: demonstrations.sh run BIN-DIR OUT-DIR | compare DIR-A DIR-B" >&2; exit 2 ;;
esac

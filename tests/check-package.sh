#!/usr/bin/env bash
# Checks installation and the Debian package of a configured build:
#   1. cmake --install with --prefix, and with DESTDIR, puts exactly the programs
#      in libexec/process-lab/, lifeline (when built) in bin/ with a link to it
#      beside the programs, every page in share/man/man1/, the tour as
#      bin/process-lab-tour with its engine, demonstrations and sample in
#      share/process-lab/, process-lab-compare beside it, the overview
#      pages in share/man/man7/ and the documents in share/doc/process-lab/;
#   2. cpack builds the package with the expected control fields (Depends: the
#      libraries and procps) and contents, and lintian (when installed) reports
#      neither error nor warning on it;
#   3. as root: dpkg -i; lifeline and the tour are found through PATH, the
#      programs only through the PATH line that the README gives, and run from
#      there; the tour runs the installed programs; man finds every page; then
#      dpkg -r leaves nothing behind. This step changes the machine it runs on,
#      and is skipped when not root.
# Usage: check-package.sh BUILD-DIR
set -uo pipefail
export LC_ALL=C

build=${1:?usage: check-package.sh BUILD-DIR}
build=$(cd "$build" && pwd) || exit 1
source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
if [[ -z $source_dir ]]; then
    echo "$build is not a configured build directory"
    exit 1
fi
# The program list of the build, one folder/name a line.
mapfile -t programs < <(sed -n '/^set(PROCESS_LAB_PROGRAMS/,/^)/p' "$source_dir/CMakeLists.txt" |
    sed -n 's|^[[:space:]]*[A-Za-z0-9_-]*/\([A-Za-z0-9_-]*\)[[:space:]]*$|\1|p')
if ((${#programs[@]} == 0)); then
    echo "no programs found in $source_dir/CMakeLists.txt"
    exit 1
fi
# Installed with a page of its own like the programs, when the build has it.
commands=("${programs[@]}")
lifeline=''
if grep -q '^PROCESS_LAB_LIFELINE_BUILT:INTERNAL=ON' "$build/CMakeCache.txt"; then
    lifeline=1
    commands+=(lifeline)
fi
# Where the programs are, under an installation's root, and how a user reaches them.
libexec=libexec/process-lab
path_line='export PATH=/usr/libexec/process-lab:$PATH'
maintainer=$(sed -n 's/^PROCESS_LAB_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")
contact=$(sed -n 's/^PROCESS_LAB_CONTACT:STRING=//p' "$build/CMakeCache.txt")
contact=${contact:-$maintainer}

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
ok() {
    echo "ok: $*"
}

scratch=$(mktemp -d)
installed=0
cleanup() {
    if ((installed)); then
        echo "removing the package after a failed check"
        dpkg -r process-lab >/dev/null 2>&1
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

# The files that an install under ROOT must hold, nothing else.
expected_tree() {
    local root=$1 p
    {
        for p in "${commands[@]}"; do
            echo "$root/share/man/man1/$p.1.gz"
        done
        for p in "${programs[@]}"; do
            echo "$root/$libexec/$p"
        done
        if [[ $lifeline ]]; then
            echo "$root/bin/lifeline"
            echo "$root/$libexec/lifeline"
        fi
        echo "$root/bin/process-lab-tour"
        echo "$root/bin/process-lab-compare"
        echo "$root/share/man/man1/process-lab-tour.1.gz"
        echo "$root/share/man/man1/process-lab-compare.1.gz"
        (cd "$source_dir" && find tour.d -name '*.sh') | sed "s|^|$root/share/process-lab/|"
        echo "$root/share/man/man7/process-lab.7.gz"
        echo "$root/share/man/man7/process-lab-exercises.7.gz"
        echo "$root/share/process-lab/tabs.txt"
        echo "$root/share/doc/process-lab/README.md"
        echo "$root/share/doc/process-lab/copyright"
        echo "$root/share/doc/process-lab/changelog.gz"
    } | sort
}
check_tree() {
    local what=$1 top=$2 root=$3 got
    got=$(find "$top" -type f -o -type l | sort)
    if [[ $got == "$(expected_tree "$root")" ]]; then
        ok "$what installs the ${#programs[@]} programs in $libexec, ${lifeline:+lifeline, }the pages, the tour, its sample and the documents, nothing else"
    else
        fail "$what installed an unexpected set of files:"
        diff <(expected_tree "$root") <(printf '%s\n' "$got") | sed 's/^/    /'
    fi
    local p
    for p in "${programs[@]}"; do
        [[ -x $root/$libexec/$p ]] || fail "$what: $root/$libexec/$p is not executable"
    done
    for p in ${lifeline:+lifeline} process-lab-tour process-lab-compare; do
        [[ -x $root/bin/$p ]] || fail "$what: $root/bin/$p is not executable"
    done
    if [[ $lifeline ]]; then
        [[ $(readlink -- "$root/$libexec/lifeline") == ../../bin/lifeline ]] ||
            fail "$what: $root/$libexec/lifeline is not a relative link to bin/lifeline"
    fi
}

echo "== building $build"
if ! cmake --build "$build" -j"$(nproc)" >"$scratch/build.log" 2>&1; then
    cat "$scratch/build.log"
    fail "the build failed"
    exit 1
fi

echo "== cmake --install"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null || fail "cmake --install --prefix failed"
check_tree "--prefix" "$scratch/prefix" "$scratch/prefix"
DESTDIR="$scratch/dest" cmake --install "$build" --prefix /opt/process-lab >/dev/null ||
    fail "cmake --install with DESTDIR failed"
check_tree "DESTDIR" "$scratch/dest" "$scratch/dest/opt/process-lab"
for f in "${commands[@]/%/.1}" process-lab.7 process-lab-exercises.7; do
    if ! gzip -t "$scratch/prefix/share/man/man${f##*.}/$f.gz" 2>/dev/null; then
        fail "$f.gz is not a gzip file"
    fi
done
# The comparison installed finds the tour's view installed with it.
compare_out=$("$scratch/prefix/bin/process-lab-compare" "$scratch/prefix/$libexec/hello-split" 2>&1 </dev/null)
if [[ $? == 0 && $compare_out == *'| +'*'Hello 1'* ]]; then
    ok "the installed process-lab-compare sets a program's runs side by side"
else
    fail "process-lab-compare installed under --prefix: $(head -c 600 <<<"$compare_out")"
fi
# The tour installed runs the programs installed with it, on the sample installed for it.
tour_out=$("$scratch/prefix/bin/process-lab-tour" show-marked 2>&1 </dev/null)
if [[ $? == 0 && $tour_out == *"$scratch/prefix/$libexec/show-marked $scratch/prefix/share/process-lab/tabs.txt"* &&
    $tour_out == *'^Istarts with a tab'* ]]; then
    ok "the installed tour runs the installed programs on the installed sample"
else
    fail "the installed tour under --prefix: $(head -c 600 <<<"$tour_out")"
fi

echo "== cpack"
rm -f "$build"/process-lab_*.deb
if ! (cd "$build" && cpack -G DEB) >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log"
    fail "cpack failed"
    exit 1
fi
debs=("$build"/process-lab_*.deb)
if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
    fail "cpack wrote no single process-lab_*.deb in $build"
    exit 1
fi
deb=${debs[0]}
ok "built $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == process-lab ]] || fail "Package is '$(field Package)'"
name_address='^[^<>]+ <[^@ <>]+@[^@ <>]+>$'
if [[ $(field Maintainer) == "$maintainer" && $maintainer =~ $name_address ]]; then
    ok "Maintainer: $maintainer"
else
    fail "Maintainer is '$(field Maintainer)', not the build's setting '$maintainer' as Name <address>"
fi
[[ -n $(field Description) ]] || fail "no Description field"
if dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/process-lab/copyright |
    grep -qxF "Problems and questions: $contact"; then
    ok "the copyright file names the contact: $contact"
else
    fail "the copyright file does not name the contact '$contact'"
fi
# The C library for all, procps for the tour's ps; lifeline's libraries only when
# it is in the package (its filter is compiled at build time: no libseccomp to run).
depends=$(field Depends)
allowed='libc6|procps'
[[ $lifeline ]] && allowed='libc6|procps|libgcc-s1|libstdc\+\+6'
names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | sort)
if grep -qx libc6 <<<"$names" && grep -qx procps <<<"$names" && ! grep -Evqx "$allowed" <<<"$names"; then
    ok "Depends: $depends"
else
    fail "Depends should name the C library, procps (and with lifeline, its libraries) alone: '$depends'"
fi
# A link's line ends in "NAME -> TARGET": its name is the third field from the end.
contents=$(dpkg-deb -c "$deb" | awk '$1 ~ /^l/ { print $(NF - 2) } $1 ~ /^-/ { print $NF }' |
    sed 's|^\./||' | sort)
want=$(expected_tree usr | sort)
if [[ $contents == "$want" ]]; then
    ok "the package holds the programs, ${lifeline:+lifeline, }the pages, the tour, its sample and the documents, nothing else"
else
    fail "unexpected package contents:"
    diff <(printf '%s\n' "$want") <(printf '%s\n' "$contents") | sed 's/^/    /'
fi

if command -v lintian >/dev/null; then
    lintian --tag-display-limit 0 "$deb" >"$scratch/lintian.log" 2>&1
    if grep -q '^[EW]:' "$scratch/lintian.log"; then
        grep '^[EW]:' "$scratch/lintian.log" | sed 's/^/    /'
        fail "lintian reports errors or warnings"
    else
        ok "lintian reports neither error nor warning"
    fi
else
    echo "== skipping lintian: not installed"
fi

if ((EUID != 0)); then
    echo "== skipping dpkg -i and dpkg -r: not root"
    ((failures == 0)) && echo "all checks passed (install test skipped)"
    exit $((failures != 0))
fi

echo "== dpkg -i"
if ! command -v man >/dev/null; then
    echo "installing man-db"
    (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends man-db) \
        </dev/null >/dev/null 2>&1 || fail "could not install man-db"
fi
# Files of the same names that the package does not own would be lost to it.
for f in $(expected_tree /usr); do
    if [[ -e $f ]] && ! dpkg -S "$f" 2>/dev/null | grep -q '^process-lab:'; then
        fail "$f exists and is not the package's: remove it first"
        exit 1
    fi
done
installed=1
# The path-includes undo local dpkg rules that drop manual pages and documents, if any.
if ! dpkg --path-include='/usr/share/man/man[17]/*' --path-include='/usr/share/doc/process-lab/*' \
    -i "$deb" >"$scratch/dpkg.log" 2>&1; then
    cat "$scratch/dpkg.log"
    fail "dpkg -i failed"
    exit 1
fi
ok "installed"

# expect_status WHAT WANT COMMAND...: the command's exit status is WANT.
expect_status() {
    local what=$1 want=$2 got
    shift 2
    timeout 30 "$@" >"$scratch/out" 2>"$scratch/err" </dev/null
    got=$?
    if ((got == want)); then
        ok "$what: status $got"
    else
        fail "$what: status $got, expected $want; stderr: $(head -c 300 "$scratch/err")"
    fi
}
# expect_output WHAT WANT SHELL-COMMAND: what the command prints is WANT.
expect_output() {
    local what=$1 want=$2 got
    got=$(cd / && timeout 30 bash -c "$3" 2>&1 </dev/null)
    if [[ $got == "$want" ]]; then
        ok "$what"
    else
        fail "$what: got '$got', expected '$want'"
    fi
}

for p in ${lifeline:+lifeline} process-lab-tour process-lab-compare; do
    [[ $(command -v "$p") == /usr/bin/$p ]] || fail "$p is not found through PATH as /usr/bin/$p"
done
for f in $(expected_tree /usr); do
    [[ -e $f ]] || fail "$f is not installed"
done
# The programs' plain names stay off the PATH until a user asks for them.
on_path=()
for p in "${programs[@]}"; do
    command -v "$p" >/dev/null && on_path+=("$(command -v "$p")")
done
((${#on_path[@]} == 0)) && ok "no program is on the PATH by default" || fail "on the PATH by default: ${on_path[*]}"
plain_path=$PATH
eval "$path_line"
for p in "${programs[@]}"; do
    [[ $(command -v "$p") == /usr/$libexec/$p ]] || fail "$p is not found as /usr/$libexec/$p after '$path_line'"
done
ok "after '$path_line' the programs are found by name"

# The slow ones run side by side; rendezvous-parent starts ./rendezvous-child from where both are installed.
(cd /usr/$libexec && timeout 60 rendezvous-parent | tail -n 1) >"$scratch/rendezvous" 2>&1 &
(timeout 60 usr1-then-quit | grep -c 'CHILD: My DADDY has just Killed me!!!') >"$scratch/usr1" 2>&1 &
(timeout 60 interrupt-hello | grep -c '^ hello $') >"$scratch/hello" 2>&1 &
(timeout 60 role-ticker | wc -l) >"$scratch/ticker" 2>&1 &
# From elsewhere, with the PATH as it was, the installed tour shows how to run
# rendezvous-parent where its child is.
(cd / && PATH=$plain_path timeout 90 process-lab-tour rendezvous-parent) >"$scratch/tour" 2>&1 &

expect_status "run-command true" 0 run-command true
expect_status "run-command-guarded true" 0 run-command-guarded true
expect_status "run-command passes the status on" 3 run-command sh -c 'exit 3'
expect_status "run-command without a command" 1 run-command
expect_status "run-command-guarded without a command" 1 run-command-guarded
expect_status "show-marked without a file" 1 show-marked
printf 'a\tb\n' >"$scratch/tabs"
expect_output "show-marked marks a file" "$(printf '     1\ta^Ib$')" "show-marked '$scratch/tabs'"
expect_output "date-child reports date's end" "Child terminated with exit code 0" "date-child | tail -n 1"
expect_output "pid-announce prints two lines" 2 "pid-announce | wc -l"
expect_output "hello-split redirected prints four lines" 4 "hello-split | wc -l"
expect_output "laugh-tree redirected prints 32 lines" 32 "laugh-tree | wc -l"
expect_output "role-once writes 40 bytes" 40 "role-once | wc -c"
expect_output "dash-ticker prints dashes" "---" "dash-ticker | head -c 3"
expect_output "the installed tour runs a demonstration" "The tour is over: 1 demonstration ran." \
    "PATH='$plain_path' process-lab-tour pid-announce | tail -n 1"
if [[ $lifeline ]]; then
    expect_status "lifeline --version" 0 lifeline --version
    # The tour's pictures come from the lifeline beside the programs, where tracing is allowed.
    if timeout 15 lifeline true </dev/null >/dev/null 2>&1; then
        (cd / && PATH=$plain_path timeout 60 process-lab-tour hello-split) >"$scratch/picture" 2>&1 </dev/null
        # The exec row names the program as it was asked for, by its name.
        if grep -qE "exec hello-split( |$)" "$scratch/picture"; then
            ok "the installed tour draws lifeline's picture of an installed program"
        else
            fail "the installed tour shows no picture of the installed hello-split"
        fi
    else
        echo "== skipping the tour's picture: lifeline cannot trace here"
    fi
fi
mem-churn </dev/null &
churn=$!
sleep 1
if kill -0 "$churn" 2>/dev/null && [[ $(ps -o stat= -p "$churn") == R* ]]; then
    ok "mem-churn runs"
else
    fail "mem-churn is not running"
fi
kill -TERM "$churn" 2>/dev/null
wait "$churn"
(($? == 128 + 15)) || fail "mem-churn was not ended by SIGTERM"

wait
[[ $(cat "$scratch/rendezvous") == "+++ Parent: Child Exited Normally: 0" ]] && ok "rendezvous-parent and rendezvous-child meet" ||
    fail "rendezvous-parent from /usr/$libexec: '$(cat "$scratch/rendezvous")'"
[[ $(cat "$scratch/usr1") == 1 ]] && ok "usr1-then-quit ends its child" || fail "usr1-then-quit: '$(cat "$scratch/usr1")'"
[[ $(cat "$scratch/hello") == 5 ]] && ok "interrupt-hello greets five times" || fail "interrupt-hello: '$(cat "$scratch/hello")'"
[[ $(cat "$scratch/ticker") == 12 ]] && ok "role-ticker prints twelve lines" || fail "role-ticker: '$(cat "$scratch/ticker")'"
if grep -q "^\\$ cd /usr/$libexec && \\./rendezvous-parent\$" "$scratch/tour" &&
    grep -q '^The tour is over: 1 demonstration ran\.$' "$scratch/tour"; then
    ok "the installed tour runs rendezvous-parent from /usr/$libexec, and says so"
else
    fail "process-lab-tour rendezvous-parent: $(tail -n 5 "$scratch/tour")"
fi

for entry in "${commands[@]/%/:1}" process-lab-tour:1 process-lab:7 process-lab-exercises:7; do
    p=${entry%:*} section=${entry#*:}
    want=/usr/share/man/man$section/$p.$section.gz
    page=$(man -w "$section" "$p" 2>/dev/null)
    if [[ $page != "$want" ]]; then
        # man-db may want its index refreshed before it looks.
        mandb -q >/dev/null 2>&1
        page=$(man -w "$section" "$p" 2>/dev/null)
    fi
    if [[ $page == "$want" ]]; then
        if MANWIDTH=80 man "$section" "$p" 2>/dev/null | grep -q "^NAME"; then
            ok "man $section $p"
        else
            fail "man $section $p finds $page but does not show it"
        fi
    elif [[ -f $want ]]; then
        ok "$p.$section.gz installed (man -w did not find it: '$page')"
    else
        fail "no page for $p: $want is missing"
    fi
done

echo "== dpkg -r"
if dpkg -r process-lab >"$scratch/dpkg.log" 2>&1; then
    installed=0
    ok "removed"
else
    cat "$scratch/dpkg.log"
    fail "dpkg -r failed"
fi
if dpkg -L process-lab >/dev/null 2>&1; then
    fail "dpkg -L still knows process-lab after removal"
fi
left=0
for f in $(expected_tree /usr) /usr/$libexec /usr/share/process-lab /usr/share/doc/process-lab; do
    [[ -e $f ]] && fail "$f is left after removal" && left=1
done
((left)) || ok "nothing of the package is left"

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"

#!/usr/bin/env bash
# What tracing with lifeline costs, side by side: medians of alternating runs of
# the same command untraced (or under the kernel's filter alone), under lifeline,
# and under strace limited to the same calls with its seccomp option.
# Usage: bench/lifeline-bench.sh [RUNS [BUILD-DIR]]   (default 5 runs, build/)
set -euo pipefail
export LC_ALL=C
runs=${1:-5}
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${2:-$here/build}" && pwd)
bin=$build/bin
lifeline=$bin/lifeline
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [RUNS [BUILD-DIR]]" >&2; exit 2; }
[[ -x $lifeline ]] || { echo "no $lifeline: build first" >&2; exit 2; }
if ! "$lifeline" -o /dev/null true; then
    echo "lifeline cannot trace here: nothing to measure" >&2
    exit 1
fi
strace=$(command -v strace || true)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Helpers, compiled here so the suite's build needs nothing for them.
cat > "$work/getppid-loop.cpp" <<'EOF'
// A million of the cheapest calls; with --filter, first a one-rule seccomp filter
// that never matches, so the loop pays the kernel's filtering and nothing else.
// Prints the loop's own time in seconds, so start-up is left out.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <seccomp.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--filter") == 0) {
        scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
        if (!ctx || seccomp_rule_add(ctx, SCMP_ACT_TRACE(0), SCMP_SYS(acct), 0) != 0 || seccomp_load(ctx) != 0) {
            std::fprintf(stderr, "getppid-loop: cannot load the filter\n");
            return 1;
        }
        seccomp_release(ctx);
    }
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (int i = 0; i < 1000000; ++i)
        syscall(SYS_getppid);
    clock_gettime(CLOCK_MONOTONIC, &b);
    std::printf("%.6f\n", static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9);
    return 0;
}
EOF
cat > "$work/writes.cpp" <<'EOF'
// writes COUNT SIZE: COUNT writes of SIZE bytes each to standard output.
#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    const long count = std::atol(argv[1]);
    const std::string block(static_cast<size_t>(std::atol(argv[2])), 'x');
    for (long i = 0; i < count; ++i)
        if (write(1, block.data(), block.size()) < 0)
            return 1;
    return 0;
}
EOF
cat > "$work/maxrss.cpp" <<'EOF'
// maxrss COMMAND...: runs the command with its output to /dev/null and prints the
// largest resident set, in KiB, of it and the descendants it waited for.
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int, char **argv)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 1;
    std::printf("%ld\n", ru.ru_maxrss);
    return 0;
}
EOF
cat > "$work/entries.cpp" <<'EOF'
// entries COUNT: COUNT short lines put in stdout's buffer, one fputs each.
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    for (long i = 0, n = std::atol(argv[1]); i < n; ++i)
        std::fputs("entry\n", stdout);
    return 0;
}
EOF
c++ -O2 -std=c++20 -o "$work/entries" "$work/entries.cpp"
c++ -O2 -std=c++20 -o "$work/getppid-loop" "$work/getppid-loop.cpp" -lseccomp
c++ -O2 -std=c++20 -o "$work/writes" "$work/writes.cpp"
c++ -O2 -std=c++20 -o "$work/maxrss" "$work/maxrss.cpp"
cat > "$work/least-tracer.cpp" <<'EOF'
// least-tracer COMMAND...: traces the command's writes with only the calls that an exact
// record of each write needs (its two stops, the call at each, one read of the bytes
// together with the C library's streams, the two resumes), and nothing else: the least
// a tracer that says which stream's buffer each write empties can cost. The streams are
// found the cheapest way, from where this tracer's own C library keeps them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Where the C library is loaded in a process: the start of its first mapping.
std::uintptr_t libc_base(const std::string &maps)
{
    FILE *f = std::fopen(maps.c_str(), "r");
    char line[512];
    std::uintptr_t base = 0;
    while (f && base == 0 && std::fgets(line, sizeof line, f))
        if (std::strstr(line, "/libc.so") || std::strstr(line, "/libc-"))
            base = std::strtoull(line, nullptr, 16);
    if (f)
        std::fclose(f);
    return base;
}

}  // namespace

int main(int, char **argv)
{
    pid_t child = fork();
    if (child == 0) {
        raise(SIGSTOP);
        sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog prog{4, code};
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
        if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            _exit(126);
        execv(argv[1], argv + 1);
        _exit(127);
    }
    ptrace(PTRACE_SEIZE, child, 0, PTRACE_O_TRACESECCOMP | PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    int status = 0;
    waitpid(child, &status, WSTOPPED);
    ptrace(PTRACE_CONT, child, 0, 0);
    // The streams' variables and objects lie together in the library's data, which
    // lifeline reads as one piece of at most this size, around the stdout object.
    char bytes[4096], streams[1024];
    const std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(stdout) - libc_base("/proc/self/maps");
    std::uintptr_t at = 0;
    for (;;) {
        pid_t tid = waitpid(-1, &status, __WALL);
        if (tid < 0 || WIFEXITED(status) || WIFSIGNALED(status))
            break;
        // The call's arguments and result without the whole register set, which costs more.
        __ptrace_syscall_info info;
        if (status >> 16 == PTRACE_EVENT_SECCOMP) {
            ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info);
            if (at == 0)
                at = libc_base("/proc/" + std::to_string(tid) + "/maps") + offset - sizeof streams / 2;
            const unsigned long long count = info.seccomp.args[2];
            iovec local[2] = {{streams, sizeof streams}, {bytes, count < sizeof bytes ? count : sizeof bytes}};
            iovec remote[2] = {{reinterpret_cast<void *>(at), sizeof streams},
                               {reinterpret_cast<void *>(info.seccomp.args[1]), local[1].iov_len}};
            if (process_vm_readv(tid, local, 2, remote, 2, 0) != static_cast<ssize_t>(sizeof streams + local[1].iov_len))
                return 125;
            ptrace(PTRACE_SYSCALL, tid, 0, 0);
        } else if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
            ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info);
            ptrace(PTRACE_CONT, tid, 0, 0);
        } else {
            const int sig = WSTOPSIG(status);
            ptrace(PTRACE_CONT, tid, 0, status >> 16 || sig == SIGSTOP ? 0 : sig);
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
EOF
c++ -O2 -std=c++20 -o "$work/least-tracer" "$work/least-tracer.cpp"

# The calls that lifeline's filter stops, for strace to stop the same ones. strace
# cannot select reads of standard input alone, so it stops every read.
calls=execve,execveat,fork,vfork,clone,clone3,write,writev,pwrite64,pwritev,pwritev2
calls+=,kill,tkill,tgkill,rt_sigqueueinfo,rt_tgsigqueueinfo,rt_sigaction,nanosleep,clock_nanosleep,pause
calls+=,rt_sigsuspend,select,pselect6,poll,ppoll,wait4,waitid,restart_syscall,read
calls+=,copy_file_range,sendfile,splice,vmsplice,tee,sendto,sendmsg,sendmmsg
ll=("$lifeline" -o /dev/null --)
st=("$strace" -f -qq -o /dev/null --seccomp-bpf -e "trace=$calls")
# An strace that cannot trace here, or has no --seccomp-bpf, has no column.
if [[ -n $strace ]] && ! "${st[@]}" true > /dev/null 2>&1; then
    echo "(strace cannot trace here with --seccomp-bpf: its column is left out)"
    strace=
fi

# Microseconds one run takes, its output discarded; a failing run stops the benchmark.
elapsed()
{
    local t0=$EPOCHREALTIME
    "$@" > /dev/null 2>&1 < /dev/null || { echo "failed: $*" >&2; exit 1; }
    local t1=$EPOCHREALTIME
    echo $((${t1/./} - ${t0/./}))
}

median()
{
    sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

printf '%-34s %10s %10s %10s %7s %9s  %s\n' case untraced lifeline strace speed "vs strace" expected
printf '%-34s %10s %10s %10s\n' "" "(ms)" "(ms)" "(ms)"

# row NAME SPEED-AT-LEAST VS-STRACE-AT-MOST BASE TRACED OTHER: times the commands in
# the arrays named BASE, TRACED and OTHER alternately. Speed is untraced over traced,
# vs strace is lifeline over strace; an empty bound is not checked. A SPEED-AT-LEAST
# ending in "~" holds only where strace keeps that speed too. $note, when set, is
# printed after the bounds.
row()
{
    local name=$1 speed=$2 most=$3 i a=() b=() c=()
    local -n base=$4 traced=$5 other=$6
    for ((i = 0; i < runs * ${repeat:-1}; i++)); do
        a+=("$(elapsed "${base[@]}")")
        b+=("$(elapsed "${traced[@]}")")
        if [[ -n $strace ]]; then
            c+=("$(elapsed "${other[@]}")")
        fi
    done
    report "$name" "$speed" "$most" "$(printf '%s\n' "${a[@]}" | median)" "$(printf '%s\n' "${b[@]}" | median)" \
        "$(if ((${#c[@]})); then printf '%s\n' "${c[@]}" | median; fi)" "${note:-}"
}

# report NAME SPEED-AT-LEAST VS-STRACE-AT-MOST BASE-US LIFELINE-US STRACE-US [NOTE]
report()
{
    awk -v name="$1" -v speed="$2" -v most="$3" -v a="$4" -v b="$5" -v c="$6" -v note="${7:-}" 'BEGIN {
        want = ""; missed = 0
        if (speed ~ /~$/) {
            s = substr(speed, 1, length(speed) - 1) + 0
            if (c == "" || a / c >= s) {
                want = sprintf("speed >= %s", s); missed = a / b < s
            } else {
                want = sprintf("(strace < %s)", s)
            }
        } else if (speed != "") {
            want = sprintf("speed >= %s", speed); missed = a / b < speed
        }
        if (most != "" && c != "") {
            want = (want == "" ? "" : want ", ") sprintf("vs strace <= %s", most)
            missed = missed || b / c > most
        }
        if (missed)
            want = want "  MISSED"
        if (note != "")
            want = want "  " note
        printf "%-34s %10.1f %10.1f %10s %7.3f %9s  %s\n", name, a / 1000, b / 1000,
            c == "" ? "-" : sprintf("%.1f", c / 1000), a / b, c == "" ? "-" : sprintf("%.3f", b / c), want
    }'
}

# The stops of one lifeline run of the command, and the share of them that recorded
# nothing, which the filter could have spared (counted by lifeline when asked in its
# environment; never in its output).
idle_stops()
{
    LIFELINE_STOP_COUNT=1 "${ll[@]}" "$@" 2>&1 > /dev/null < /dev/null |
        awk -F': |, ' '/^lifeline: stops: / { printf "(%d stops, %.2f idle a stop)", $3, $3 ? $5 / $3 : 0 }'
}

# Real commands whose calls are almost all of no interest, with few events: lifeline
# keeps 0.95 of their speed where strace limited to the same calls does, and is never
# slower than that strace. Their trees are the same for every run: a copy of
# /usr/share/doc's directories with an empty file for each of its files, an archive
# and a git repository of it, and a makefile of 2,000 targets, all up to date, made here.
tree=$work/tree
mkdir -p "$tree" "$work/mk"
(cd /usr/share/doc && find . -type d 2> /dev/null) | (cd "$tree" && xargs -d '\n' mkdir -p)
(cd /usr/share/doc && find . ! -type d 2> /dev/null) | (cd "$tree" && xargs -d '\n' touch)
tar -cf "$work/tree.tar" -C "$work" tree
if command -v git > /dev/null; then
    cp -r "$tree" "$work/repo"
    git -C "$work/repo" init -q
    git -C "$work/repo" add -A
    git -C "$work/repo" -c user.name=bench -c user.email=bench@localhost commit -qm tree
fi
(
    cd "$work/mk"
    for i in $(seq 2000); do : > "f$i.c"; done
    touch -d '1 hour ago' ./*.c
    for i in $(seq 2000); do : > "f$i.o"; done
    { printf 'all:'; for i in $(seq 2000); do printf ' f%d.o' "$i"; done; printf '\n%%.o: %%.c\n\tcp $< $@\n'; } > Makefile
)
few_rows=(
    "find /usr/share -name x|find /usr/share -name x 2> /dev/null; exit 0"
    # As a user, du ends with status 1 for the few directories it may not read.
    "du -s /usr/share|du -s /usr/share 2> /dev/null; exit 0"
    "ls -R /usr/share|ls -R /usr/share 2> /dev/null; exit 0"
    # Its listing tar writes a name at a time: an event each, so it is taken apart instead.
    "tar -xf, rm -r (8,000 names)|mkdir $work/x && tar -xf $work/tree.tar -C $work/x && rm -r $work/x"
    "cp -al, rm -r (8,000 names)|cp -al $tree $work/copy && rm -r $work/copy"
    "git status (8,000 files)|git -C $work/repo status"
    "make -q (2,000 targets)|make -q -C $work/mk"
)
for entry in "${few_rows[@]}"; do
    name=${entry%%|*}
    command -v "${name%% *}" > /dev/null || { echo "(no ${name%% *} here: no row for it)"; continue; }
    cmd=(sh -c "${entry#*|}")
    "${cmd[@]}" > /dev/null 2>&1  # a warm cache for every run alike
    cmd_ll=("${ll[@]}" "${cmd[@]}")
    cmd_st=("${st[@]}" "${cmd[@]}")
    # The shortest take milliseconds: more runs, or a busy machine's noise decides.
    repeat=$(($(elapsed "${cmd[@]}") < 50000 ? 4 : 1)) note=$(idle_stops "${cmd[@]}") \
        row "$name" 0.95~ 1 cmd cmd_ll cmd_st
done

# A million getppid calls: the loop's own time, under the one-rule filter (the
# floor) and under lifeline's filter with lifeline tracing.
floor=() traced=()
for ((i = 0; i < runs; i++)); do
    floor+=("$("$work/getppid-loop" --filter)")
    traced+=("$("${ll[@]}" "$work/getppid-loop")")
done
report "1,000,000 getppid (floor: filter)" 0.97 "" \
    "$(printf '%s\n' "${floor[@]}" | median | awk '{ print $1 * 1e6 }')" \
    "$(printf '%s\n' "${traced[@]}" | median | awk '{ print $1 * 1e6 }')" ""

# Commands that make the traced calls: lifeline should cost no more than strace.
for prog in pid-announce hello-split; do
    plain=("$bin/$prog")
    plain_ll=("${ll[@]}" "$bin/$prog")
    plain_st=("${st[@]}" "$bin/$prog")
    # A few milliseconds each: ten times the runs, or a busy machine's noise decides.
    repeat=10 row "start-up of $prog" "" 1 plain plain_ll plain_st
done
loop=(sh -c 'for i in $(seq 200); do /bin/true; done')
loop_ll=("${ll[@]}" "${loop[@]}")
loop_st=("${st[@]}" "${loop[@]}")
row "shell loop of 200 commands" "" 1 loop loop_ll loop_st
small=("$work/writes" 100000 1)
small_ll=("${ll[@]}" "${small[@]}")
small_st=("${st[@]}" "${small[@]}")
row "100,000 writes of 1 byte" "" 1 small small_ll small_st
# Pinned to one processor, the scheduler's wake-ups across processors are gone and
# what is left is each tracer's own cost of a stop. The floor tracer reads at each
# write what lifeline must (the call, the bytes and the streams, in one read) and
# nothing else: lifeline costs at most 1.10 times it, and no more than strace.
cpu=$(taskset -pc $$ | awk -F': ' '{ split($2, a, /[,-]/); print a[1] }')
pinned=(taskset -c "$cpu" "$work/writes" 20000 1)
pinned_ll=(taskset -c "$cpu" "${ll[@]}" "$work/writes" 20000 1)
pinned_st=(taskset -c "$cpu" "${st[@]}" "$work/writes" 20000 1)
least=(taskset -c "$cpu" "$work/least-tracer" "$work/writes" 20000 1)
a=() b=() c=() d=()
# Four times the runs: the bound is near, and a busy machine's noise moves this row most.
for ((i = 0; i < runs * 4; i++)); do
    a+=("$(elapsed "${pinned[@]}")")
    b+=("$(elapsed "${pinned_ll[@]}")")
    [[ -z $strace ]] || c+=("$(elapsed "${pinned_st[@]}")")
    d+=("$(elapsed "${least[@]}")")
done
a=$(printf '%s\n' "${a[@]}" | median) b=$(printf '%s\n' "${b[@]}" | median) d=$(printf '%s\n' "${d[@]}" | median)
report "20,000 writes of 1 byte, one CPU" "" 1 "$a" "$b" "$(if ((${#c[@]})); then printf '%s\n' "${c[@]}" | median; fi)"
awk -v a="$a" -v b="$b" -v d="$d" 'BEGIN {
    printf "%-34s %10.1f %10.1f %10.1f %7.3f %9.3f  vs floor <= 1.10%s\n", "  against the floor tracer", a / 1000,
        b / 1000, d / 1000, a / d, b / d, b / d <= 1.10 ? "" : "  MISSED"
    print "  (this row: the floor tracer in the third column, lifeline over it after the speed)"
}'
[[ -n $strace ]] || echo "(no usable strace: its column is left out)"

# With --stdio each text entering a buffer stops the process: what one such stop
# costs, from 20,000 entries into a full buffer traced without and with it.
if [[ -z $("$lifeline" --stdio -o /dev/null true 2>&1) ]]; then
    entries=("${ll[@]}" "$work/entries" 20000)
    watched=("$lifeline" --stdio -o /dev/null -- "$work/entries" 20000)
    a=() b=()
    for ((i = 0; i < runs; i++)); do
        a+=("$(elapsed "${entries[@]}")")
        b+=("$(elapsed "${watched[@]}")")
    done
    awk -v a="$(printf '%s\n' "${a[@]}" | median)" -v b="$(printf '%s\n' "${b[@]}" | median)" 'BEGIN {
        printf "%-34s %10s %10.1f %10s  one entry %.1f us (%.1f ms without --stdio)\n",
            "20,000 buffer entries, --stdio", "-", b / 1000, "-", (b - a) / 20000, a / 1000
    }'
else
    echo "(this lifeline has no stdio buffer view: no --stdio row)"
fi
# The tracer's system calls per stop (two stops a write), counted on that processor
# alone less the command's own writes; only where perf may count system calls.
if command -v perf > /dev/null &&
    perf stat -x, -a -C "$cpu" -e raw_syscalls:sys_enter -o "$work/perf" "${pinned[@]}" > /dev/null 2>&1; then
    for who in lifeline strace; do
        [[ $who == strace && -z $strace ]] && continue
        cmd=("${pinned_ll[@]}")
        [[ $who == strace ]] && cmd=("${pinned_st[@]}")
        perf stat -x, -a -C "$cpu" -e raw_syscalls:sys_enter -o "$work/perf" "${cmd[@]}" > /dev/null 2>&1
        awk -F, -v who="$who" '/raw_syscalls/ { printf "%-34s %10.1f\n", "system calls per stop, " who, ($1 - 20000) / 40000 }' "$work/perf"
    done
elif [[ -n $strace ]]; then
    # Else counted by strace attached to lifeline's tracing process while the command,
    # let go once it is attached, writes.
    mkfifo "$work/go"
    "$lifeline" -o /dev/null -- sh -c 'read x < "$0"; exec "$1" 20000 1' "$work/go" "$work/writes" > /dev/null &
    front=$!
    tracer=
    for ((i = 0; i < 500; i++)); do
        for child in $(cat /proc/$front/task/*/children 2> /dev/null); do
            # The tracing process leads a group of its own; the command does only when lifeline does.
            if [[ $(cut -d' ' -f2,5 "/proc/$child/stat" 2> /dev/null) == "(lifeline) $child" ]]; then
                tracer=$child
            fi
        done
        [[ -z $tracer ]] || break
        sleep 0.01
    done
    if [[ -n $tracer ]]; then
        "$strace" -c -o "$work/calls" -p "$tracer" 2> /dev/null &
        counter=$!
        until grep -q '^TracerPid:[[:space:]]*[1-9]' "/proc/$tracer/status" 2> /dev/null; do sleep 0.01; done
        echo > "$work/go"
        wait "$front" || true
        wait "$counter" || true
        awk '$NF == "total" { printf "tracer system calls per write (two stops): %.1f\n", $4 / 20000; exit }' \
            "$work/calls" || true
    else
        echo > "$work/go"
        wait "$front" || true
    fi
fi

# Memory grows with the number of events, not with the bytes written beyond what
# each write keeps (--data-bytes, 4096 by default). Against 1000 writes of 10 bytes:
# what each write of a mebibyte adds (at most a few times the bytes kept, never the
# mebibyte), and what each further event adds.
echo
printf '%-34s %10s %10s %10s  %s\n' "largest resident set (KiB)" untraced lifeline "per write" expected
base_rss=
for shape in "1000 10" "1000 1048576" "100000 10"; do
    read -r count size <<< "$shape"
    own=$("$work/maxrss" "$work/writes" "$count" "$size")
    rss=$("$work/maxrss" "$lifeline" -o /dev/null -- "$work/writes" "$count" "$size")
    if [[ -z $base_rss ]]; then
        base_rss=$rss
        printf '%-34s %10s %10s %10s  %s\n' "$count writes of $size bytes" "$own" "$rss" - "(the base)"
        continue
    fi
    awk -v name="$count writes of $size bytes" -v own="$own" -v rss="$rss" -v base="$base_rss" \
        -v count="$count" -v size="$size" 'BEGIN {
        if (count == 1000) {
            per = (rss - base) / count
            want = sprintf("per write <= 16 (4 x 4096 bytes kept)%s", per <= 16 ? "" : "  MISSED")
        } else {
            per = (rss - base) / (count - 1000)
            want = "per further event"
        }
        printf "%-34s %10s %10s %10.2f  %s\n", name, own, rss, per, want
    }'
done
# The kept text of all writes together has a ceiling (--keep-bytes, 64 MiB by
# default); drawn live into no file, nothing is kept at all.
shape=(100000 4096)
own=$("$work/maxrss" "$work/writes" "${shape[@]}")
for mode in kept live; do
    opts=(-o /dev/null)
    [[ $mode == live ]] && opts=(--live -o /dev/null)
    rss=$("$work/maxrss" "$lifeline" "${opts[@]}" -- "$work/writes" "${shape[@]}")
    awk -v name="100000 writes of 4096 bytes" -v own="$own" -v rss="$rss" -v base="$base_rss" \
        -v mode="$mode" 'BEGIN {
        if (mode == "live")
            want = sprintf("--live, no file: <= 16384 in all%s", rss <= 16384 ? "" : "  MISSED")
        else
            want = sprintf("<= 262144 in all (64 MiB of text kept)%s", rss <= 262144 ? "" : "  MISSED")
        printf "%-34s %10s %10s %10.2f  %s\n", (mode == "live" ? name " live" : name), own, rss, (rss - base) / 99000, want
    }'
done
echo
echo "medians of $runs alternating runs (untraced, lifeline, strace, and again), $((runs * 10)) for start-up,"
echo "$((runs * 4)) for the real commands that take less than 50 ms, $((runs * 4)) for the writes on one CPU"
echo "(the untraced resident set is the command's own: under lifeline the larger of the two is shown)"

# ---------------------------------------------------------------- both runs

# After the run into the pipe, both runs side by side, each in the order its lines
# arrived: what the terminal showed on the left, what came out of the pipe on the
# right, each cut to half the width (its middle left out). A line is marked where the runs differ: +
# where the pipe had it more often, - where the pipe had it less often, ~ where
# both had it but not in the same order. Numbers of three digits or more
# (process IDs) and times of day (date's) do not count.
compare() {
    [[ -s $tmp/piped && -s $tmp/live-kept ]] || return 0
    local left right lk=() rk=() n m i j d=() lm=() rm=()
    # Empty lines tell nothing apart: left out.
    mapfile -t left < <(programs_lines "$tmp/live-kept" "$tmp/own-kept" | grep -v '^$')
    mapfile -t right < <(grep -v '^$' "$tmp/piped")
    n=${#left[@]} m=${#right[@]}
    local number='[0-9][0-9][0-9]*([0-9])'
    local time='[0-9][0-9]:[0-9][0-9]:[0-9][0-9]'
    for ((i = 0; i < n; i++)); do lk[i]=${left[i]//$number/#} lk[i]=${lk[i]//$time/#}; done
    for ((j = 0; j < m; j++)); do rk[j]=${right[j]//$number/#} rk[j]=${rk[j]//$time/#}; done
    # The longest sequence the runs share, in both orders: d[i*(m+1)+j] for the ends
    # from line i on the left and line j on the right.
    local w=$((m + 1))
    for ((i = n; i >= 0; i--)); do
        for ((j = m; j >= 0; j--)); do
            if ((i == n || j == m)); then
                d[i * w + j]=0
            elif [[ ${lk[i]} == "${rk[j]}" ]]; then
                d[i * w + j]=$((d[(i + 1) * w + j + 1] + 1))
            elif ((d[(i + 1) * w + j] >= d[i * w + j + 1])); then
                d[i * w + j]=${d[(i + 1) * w + j]}
            else
                d[i * w + j]=${d[i * w + j + 1]}
            fi
        done
    done
    for ((i = 0; i < n; i++)); do lm[i]='-'; done
    for ((j = 0; j < m; j++)); do rm[j]='+'; done
    i=0 j=0
    while ((i < n && j < m)); do
        if [[ ${lk[i]} == "${rk[j]}" ]]; then
            lm[i]=' ' rm[j]=' '
            i=$((i + 1)) j=$((j + 1))
        elif ((d[(i + 1) * w + j] >= d[i * w + j + 1])); then
            i=$((i + 1))
        else
            j=$((j + 1))
        fi
    done
    # Left out of that sequence, but in both runs: moved.
    for ((i = 0; i < n; i++)); do
        [[ ${lm[i]} == - ]] || continue
        for ((j = 0; j < m; j++)); do
            if [[ ${rm[j]} == + && ${rk[j]} == "${lk[i]}" ]]; then
                lm[i]='~' rm[j]='~'
                break
            fi
        done
    done
    local width=80 half text
    ((cols && cols < 80)) && width=$cols
    half=$(((width - 3) / 2 - 2))
    # Its start and its end, where a process ID may be.
    clip() {
        text=$1
        ((${#text} > half)) && text="${text:0:half-17} ... ${text: -12}"
    }
    {
        printf '%s-- Both runs side by side, each in order of arrival%s.%s\n' "$c_pipe" \
            "$(grep -q '^$' "$tmp/piped" && echo '; empty lines left out')" "$c_off" | say
        echo "+ more often than in the terminal, - less often, ~ in another order" | say
        printf '  %-*s | %s\n' "$half" "in the terminal" "into the pipe"
        for ((i = 0; i < n || i < m; i++)); do
            text=''
            ((i < n)) && clip "${left[i]}"
            printf '%s %-*s |' "${lm[i]:- }" "$half" "$text"
            if ((i < m)); then
                clip "${right[i]}"
                printf ' %s %s' "${rm[i]}" "$text"
            fi
            echo
        done
    } >"$tmp/both"
    unset -f clip
    if ((region)); then
        key "Enter: both runs side by side, q: quit"
    else
        echo
    fi
    paged "$tmp/both"
}


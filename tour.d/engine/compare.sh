# shellcheck shell=bash disable=SC2034,SC2154  # a part of the tour: its globals are shared with the others
# Runs side by side: what a terminal showed beside what came out of a pipe (and
# of a file), each line with the time it arrived, as the tour shows them after a
# run into the pipe and process-lab-compare shows them for any command. A line is
# marked where its text came more often (+) or less often (-) than in the first
# column; its order among the others and its time do not count, and neither do
# numbers of three digits or more (process IDs) nor times of day (date's).

# live_timed TYPESCRIPT TIMING [OWN]: the lines a terminal showed, from script(1)'s
# typescript and its timing, as "MICROSECONDS<tab>TEXT": without screen codes or
# carriage returns, without the lines listed in OWN (the tour's own, in order),
# each timed from the first of those that is a command ("$ ..."), or from the
# start of the typescript.
live_timed() {
    perl -e '
        my ($script, $timing, $own) = @ARGV;
        open my $in, "<:raw", $script or exit 0;
        local $/; my $data = <$in>; close $in;
        $data =~ s/\A[^\n]*\n// if $data =~ /\AScript started/;
        $data =~ s/\n?Script done[^\n]*\n?\z//;
        # The time of each byte: every chunk of the timing, its delay then its length.
        my @at; my ($t, $n) = (0, 0);
        if (open my $tm, "<", $timing) {
            local $/ = "\n";
            while (<$tm>) {
                my ($delay, $len) = split;
                $t += $delay;
                push @at, [$n + $len, $t];
                $n += $len;
            }
        }
        my @own;
        if ($own ne "" && open my $ow, "<", $own) { local $/ = "\n"; chomp(@own = <$ow>); }
        # The time the byte at an offset arrived.
        sub time_of { my $b = shift; for my $c (@at) { return $c->[1] if $c->[0] > $b; } return $t; }
        my ($pos, $origin, @lines) = (0, undef);
        for my $line (split /\n/, $data, -1) {
            my $start = $pos;
            $pos += length($line) + 1;
            # A stop answered, its line erased: the run that follows starts then.
            my $erased = index($line, "\r\e[K");
            my $answered = $erased >= 0 ? time_of($start + $erased) : undef;
            $line =~ s/.*\r\e\[K//;
            $line =~ s/\r//g;
            $line =~ s/\e\[[0-9;?]*[A-Za-z]//g;
            push @lines, [time_of($pos - 1), $line, 0, $answered];
        }
        pop @lines if @lines && $lines[-1][1] eq "";
        # Times from the answer to the stop before the first line of the programs
        # (the predict stop), else from the first command shown.
        my ($mine, $command, $answered, $started) = (0, undef, undef, 0);
        for my $l (@lines) {
            my $programs = !($mine < @own && $l->[1] eq $own[$mine]);
            $answered = $l->[3] if defined $l->[3] && !$started;
            if ($programs) {
                $started = 1;
                $l->[2] = 1;
                next;
            }
            $command //= $l->[0] if $own[$mine] =~ /^\$ /;
            $mine++;
        }
        $origin = $answered // $command;
        $origin //= 0;
        for my $l (@lines) {
            next unless $l->[2];
            my $us = int(($l->[0] - $origin) * 1e6 + 0.5);
            printf "%d\t%s\n", $us < 0 ? 0 : $us, $l->[1];
        }
    ' "$1" "$2" "${3-}"
}

# side_by_side WIDTH TITLE FILE TITLE FILE [TITLE FILE]: the timed lines of each
# FILE ("MICROSECONDS<tab>TEXT") in a column of its own, in their order, the
# first column the one the others are measured against; empty lines left out.
# A heading row, then a row for each line.
side_by_side() {
    perl -CSD -e '
        my $width = shift;
        my (@title, @col);
        while (@ARGV) {
            push @title, shift;
            my $file = shift;
            my @rows;
            if (open my $in, "<:encoding(UTF-8)", $file) {
                while (<$in>) {
                    chomp;
                    my ($us, $text) = split /\t/, $_, 2;
                    $text //= "";
                    next if $text eq "";
                    push @rows, [$us, $text, " "];
                }
            }
            push @col, \@rows;
        }
        sub key { my $s = shift; $s =~ s/[0-9]{3,}/#/g; $s =~ s/[0-9]{2}:[0-9]{2}:[0-9]{2}/#/g; $s }
        # Content that differs: each text counted in a column against the first; the
        # surplus occurrences, the last ones, marked.
        my %first;
        $first{key($_->[1])}++ for @{$col[0]};
        for my $c (1 .. $#col) {
            my %here;
            $here{key($_->[1])}++ for @{$col[$c]};
            my %over = map { $_ => ($here{$_} // 0) - ($first{$_} // 0) } (keys %here, keys %first);
            for my $r (reverse @{$col[$c]}) {
                my $k = key($r->[1]);
                if ($over{$k} > 0) { $r->[2] = "+"; $over{$k}--; }
            }
            for my $r (reverse @{$col[0]}) {
                my $k = key($r->[1]);
                if ($over{$k} < 0) { $r->[2] = "-"; $over{$k}++; }
            }
        }
        my $n = @col;
        my $cell = int(($width - 3 * ($n - 1)) / $n);
        my $text = $cell - 9;
        $text = 8 if $text < 8;
        # Its start and its end, where a process ID may be.
        sub clip {
            my ($s, $w) = @_;
            return $s if length($s) <= $w;
            my $tail = int(($w - 3) / 3);
            return substr($s, 0, $w - 3 - $tail) . "..." . substr($s, -$tail);
        }
        my @head = map { sprintf "%-*s", $cell, clip(" " x 7 . "s " . $_, $cell) } @title;
        my $row = join(" | ", @head);
        $row =~ s/ +$//;
        print "$row\n";
        my $rows = 0;
        $rows = @$_ > $rows ? @$_ : $rows for @col;
        for my $i (0 .. $rows - 1) {
            my @cells;
            for my $c (@col) {
                if ($i < @$c) {
                    my ($us, $t, $mark) = @{$c->[$i]};
                    push @cells, sprintf "%s %6.2f %-*s", $mark, $us / 1e6, $text, clip($t, $text);
                } else {
                    push @cells, " " x $cell;
                }
            }
            my $line = join(" | ", @cells);
            $line =~ s/ +$//;
            print "$line\n";
        }
    ' "$@"
}

# The view's width: the terminal's, or 80 columns when it is not one.
view_width() {
    local width=${cols:-0}
    ((width >= 20)) || width=80
    printf '%d' "$width"
}

# After the run into the pipe, both runs side by side with the explanation
# beneath, behind a stop of --step; on a screen each page has the headings.
compare() {
    [[ -s $tmp/piped-timed && -s $tmp/live-kept ]] || return 0
    live_timed "$tmp/live-kept" "$tmp/timing-kept" "$tmp/own-kept" >"$tmp/live-timed"
    {
        printf '%s-- Both runs side by side, each line with its arrival time in seconds.%s\n' "$c_pipe" "$c_off" | say
        printf '+ more often than in the terminal, - less often%s\n' \
            "$(grep -q '^$' "$tmp/piped" && echo '; empty lines left out')" | say
        side_by_side "$(view_width)" "in the terminal" "$tmp/live-timed" "into the pipe" "$tmp/piped-timed"
    } >"$tmp/both"
    local heads
    heads=$(grep -n -m1 '^       s ' "$tmp/both")
    heads=${heads%%:*}
    if ! ((again)); then
        explain --append "$tmp/both" && explained=1
    fi
    if ((region)); then
        key "Enter: both runs side by side, q: quit"
    else
        echo
    fi
    paged "$tmp/both" "$heads"
}

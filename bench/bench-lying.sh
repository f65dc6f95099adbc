#!/usr/bin/env bash
# Lying length: a loopback server announces "Content-Length: 1500000000", sends 16 KiB and
# holds the connection for a second before closing it; kgwhost fetches the document (which
# fails as a short body, a network failure: exit status 4).  Reported: kgwhost's peak resident set
# (/usr/bin/time -v) and its peak address space (VmPeak, read while the server holds the
# connection), against a limit of 64 MiB for what the announcement may reserve plus the
# program's own 64 MiB.  A build that believed the announcement would show about 1.4 GiB
# of address space.  The server is a few lines of perl (Debian's perl-base).
# Usage: bench/bench-lying.sh [BUILD_DIR]
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_init "${1:-}"
need perl

ANNOUNCED=1500000000
SENT=16384
PORT=$(pick_port)
LIMIT_KIB=$((128 * 1024))
SERVER_PID=""
stop_server() {
  if [[ -n "$SERVER_PID" ]] && kill -0 "$SERVER_PID" 2>/dev/null; then kill "$SERVER_PID" 2>/dev/null || true; fi
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=""
}
trap 'stop_server; bench_cleanup' EXIT

# Each connection: read the request head, answer with the lying head and 16 KiB, hold the
# connection for a second, close.  It serves until the script stops it.
perl -MIO::Socket::INET -e '
  my ($port, $announced, $sent) = @ARGV;
  my $l = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => $port, Listen => 8,
                                ReuseAddr => 1) or die "listen: $!";
  $SIG{PIPE} = "IGNORE";
  while (1) {
    my $c = $l->accept or next;
    my $head = "";
    while ($head !~ /\r?\n\r?\n/) { my $n = sysread($c, $head, 4096, length $head); last unless $n; }
    syswrite($c, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: $announced\r\n\r\n" . ("x" x $sent));
    sleep 1;
    close $c;
  }' "$PORT" "$ANNOUNCED" "$SENT" &
SERVER_PID=$!
for _ in $(seq 50); do port_free "$PORT" || break; sleep 0.1; done

w=$TMP/work
# kgwhost under /usr/bin/time; while the server holds the connection, the address space of
# the running kgwhost is read from /proc.
run_round() {
  /usr/bin/time -v -o "$w/kgw.time" "$KGWHOST" "http://127.0.0.1:$PORT/lying.txt" >"$w/kgw.out" 2>"$w/kgw.err" &
  local time_pid=$! kgw_pid="" vm=0 v
  for _ in $(seq 40); do
    sleep 0.05
    kgw_pid=$(pgrep -P "$time_pid" | head -1 || true)
    [[ -n "$kgw_pid" ]] && break
  done
  # The first 16 KiB arrive at once; the reserve is made on them, before the server closes.
  sleep 0.5
  if [[ -n "$kgw_pid" ]]; then
    v=$(awk '/^VmPeak:/ { print $2 }' "/proc/$kgw_pid/status" 2>/dev/null || true)
    [[ -n "$v" ]] && vm=$v
  fi
  local rc=0
  wait "$time_pid" || rc=$?
  # A connection cut short is a network failure: exit status 4.
  [[ "$rc" == 4 ]] || die "kgwhost should fail the short body with status 4, gave $rc: $(tail -2 "$w/kgw.err")"
  grep -q 'unexpected EOF' "$w/kgw.err" || die "kgwhost did not report the short body: $(tail -2 "$w/kgw.err")"
  echo "$(peak_kib "$w/kgw.time") $vm"
}

echo "== lying length: Content-Length $ANNOUNCED with $SENT bytes sent, $ROUNDS rounds"
run_round >/dev/null # warm-up
peaks=() vms=()
for ((r = 1; r <= ROUNDS; r++)); do
  read -r rss vm < <(run_round)
  peaks+=("$rss")
  vms+=("$vm")
  printf '   round %d: kgwhost peak resident set %6d KiB, peak address space %8d KiB\n' "$r" "$rss" "$vm"
done
stop_server
peak=$(printf '%s\n' "${peaks[@]}" | sort -n | tail -1)
vmpeak=$(printf '%s\n' "${vms[@]}" | sort -n | tail -1)
printf '   largest: resident %d MiB, address space %d MiB (limit %d MiB: %s)\n' \
  "$((peak / 1024))" "$((vmpeak / 1024))" "$((LIMIT_KIB / 1024))" "$(verdict "$vmpeak" "$LIMIT_KIB" max)"
result "lying length, kgwhost peak memory" "$((peak / 1024)) MiB" "-" "-" \
  "largest resident set over $ROUNDS rounds (/usr/bin/time -v)"
result "lying length, kgwhost peak address space" "$((vmpeak / 1024)) MiB" "<= $((LIMIT_KIB / 1024)) MiB" \
  "$(verdict "$vmpeak" "$LIMIT_KIB" max)" "VmPeak while the server holds the connection"

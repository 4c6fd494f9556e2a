#!/usr/bin/env bash
# Runs a command in a network namespace of its own whose only interface is a loopback that is up.
# The program's fixed ports 5500 and 1234 there belong to that command alone, so the tests that
# need them run side by side, and beside a program or a model server already running on the
# machine. As root the namespace is a plain one (unshare -n); an ordinary user gets one inside a
# user namespace of their own (unshare -rn), where they are root of that namespace only.
#   tests/in_private_network.sh COMMAND [ARG...]   runs COMMAND there, with its exit status
#   tests/in_private_network.sh --check            exits 0 when such a namespace can be made here
# CMake runs --check when it configures the tests; where it fails (a kernel or a container that
# forbids namespaces), the tests on the fixed ports run directly, one at a time.
set -euo pipefail

if [[ $# -eq 0 ]]; then
  echo "usage: $0 COMMAND [ARG...] | --check" >&2
  exit 2
fi

# Inside the new namespace: the loopback starts down, and 127.0.0.1 answers nothing until it is up.
if [[ $1 == --inside ]]; then
  shift
  if command -v ip >/dev/null; then
    ip link set lo up
  else
    # Without iproute2 (a minimal container), perl-base, which every Debian system has, sets the
    # interface's flags: SIOCGIFFLAGS reads them into a struct ifreq, SIOCSIFFLAGS adds IFF_UP.
    perl -e 'socket(my $s, 2, 2, 0) or die "socket: $!\n";
             my $request = pack("a16 x24", "lo");
             ioctl($s, 0x8913, $request) or die "reading the flags of lo: $!\n";
             my $flags = unpack("x16 s", $request) | 1;
             ioctl($s, 0x8914, pack("a16 s x22", "lo", $flags)) or die "bringing lo up: $!\n";'
  fi
  exec "$@"
fi

if [[ $EUID -eq 0 ]]; then
  namespaces=(--net)
else
  namespaces=(--map-root-user --net)
fi

if [[ $1 == --check ]]; then
  exec unshare "${namespaces[@]}" -- "$0" --inside true
fi
exec unshare "${namespaces[@]}" -- "$0" --inside "$@"

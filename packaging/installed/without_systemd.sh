#!/bin/sh
# The installed-package test's run without systemd (installed_test.py,
# step7_without_systemd), inside the powered-off container's tree under dash:
# installed with the detached helper and removed twice by dpkg with both
# helper programs unusable, then updated twice through the helper's own road.
# installed_test.py sets, before this text: deb, newer, newest (packages),
# newer_version, newest_version, mnt, product, package, helper, uid, user.
set -u
[ -d /run/systemd/system ] && { echo "systemd runs"; exit 1; }
echo "sh=$(readlink -f /bin/sh)"
echo '{"log":{"loglevel":"none"},"inbounds":[],"outbounds":[{"protocol":"freedom"}]}' >/tmp/core.json
ours() { ps -eo pid=,stat=,args= | grep -E "$product|v2ray|helper" | grep -v -e grep -e ' Z'; }
# Waits up to 30 s for a condition, for the state itself rather than a fixed
# sleep: a busy machine starts and ends processes late.
await() {
	n=0
	until "$@"; do
		n=$((n + 1))
		[ "$n" -lt "${limit:-300}" ] || { echo "timed out: $*"; exit 1; }
		sleep 0.1
	done
}
state() { cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null; }
stopped() { [ "$(state "$1")" = T ]; }
gone() { s=$(state "$1"); [ -z "$s" ] || [ "$s" = Z ]; }
core_up() {
	g=$(cat /run/$product/core.pgid 2>/dev/null) && [ -n "$g" ] &&
		[ "$(pgrep -g "$g" -x v2ray | wc -l)" -eq 2 ]
}
none_left() { [ -z "$(ours)" ]; }
cycle() {
	dpkg -i $deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; exit 1; }
	$mnt/bin/installed_driver install-root || exit 1
	nft add table inet $product
	# What a connection leaves when its helper dies: the policy routes, v4
	# and v6; after a crash without its table, which must not matter.
	ip link set lo up
	for f in -4 -6; do
		ip $f rule add fwmark 0x4b04/0xfffffffe lookup 19204
		ip $f route add local default dev lo table 19204
	done
	if [ "$1" = crashed ]; then
		nft delete table inet $product
		# The core's group as its daemon records it: the leader's id.
		setsid sh -c 'echo $$ >"/run/$0/core.pgid"; v2ray -config /tmp/core.json &
			exec v2ray -config /tmp/core.json' "$product" </dev/null >/dev/null 2>&1 &
		await core_up
		# Both helper processes end at once, as in a crash: frozen first, so
		# that neither acts on the other's end (the supervisor would start a
		# daemon again, the daemon would make its ordinary stop).
		sup=$(cat /run/$product/supervisor.pid)
		daemon=$(cat /run/$product/helper.pid)
		kill -STOP "$sup" "$daemon"
		await stopped "$sup"
		await stopped "$daemon"
		kill -KILL "$sup" "$daemon"
		await gone "$sup"
		await gone "$daemon"
	fi
	echo "$1 before: $(ours | grep -c -E 'helper (supervise|serve)|v2ray')"
	rm -f /usr/lib/$product/helper
	chmod -x $helper
	dpkg --remove $package 2>&1 | sed 's/^/dpkg: /'
	# Ended processes may take a moment to go; what stays is reported.
	(await none_left) >/dev/null
	ours | sed "s/^/$1 left: /"
	nft list tables | sed "s/^/$1 left: /"
	for f in -4 -6; do
		ip $f rule show | grep 19204 | sed "s/^/$1 left: /"
		ip $f route show table 19204 | sed "s/^/$1 left: /"
	done
	for p in /usr/lib/$product /run/$product /var/lib/$product; do [ -e "$p" ] && echo "$1 left: $p"; done
}
cycle running
cycle crashed
# The user stages each update; the helper installs it once she has quit.
staged() {
	setpriv --reuid=$uid --regid=$uid --init-groups env HOME=/home/$user \
		$mnt/bin/installed_driver stage "$1" "$2" $mnt/bin/update-test-key.pem | sed 's/^/stage: /'
}
installed_as() {
	case "$(dpkg-query -W -f '${Version} ${db:Status-Abbrev}' $package 2>/dev/null)" in "$1 ii"*) ;; *) return 1 ;; esac
}
said_in() { grep -q 'helper: upgrade: ' "$1" 2>/dev/null; }
limit=1800
dpkg -i $deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; exit 1; }
$mnt/bin/installed_driver install-root || exit 1
rm -f /dev/log
staged $newer $newer_version
await installed_as $newer_version
await said_in /run/$product/helper.log
grep 'helper: upgrade: ' /run/$product/helper.log | sed 's/^/helper log: /'
perl -MSocket -e 'socket(my $s, PF_UNIX, SOCK_DGRAM, 0) or die "socket: $!"; unlink "/dev/log";
	bind($s, pack_sockaddr_un("/dev/log")) or die "bind: $!"; open(my $o, ">>", $ARGV[0]) or die "$ARGV[0]: $!";
	select($o); $| = 1; my $m; while (defined(recv($s, $m, 8192, 0))) { print "$m\n" }' /tmp/syslog &
syslogd=$!
await test -S /dev/log
staged $newest $newest_version
await installed_as $newest_version
await said_in /tmp/syslog
sed 's/^/syslog: /' /tmp/syslog
kill "$syslogd"
dpkg --remove $package >/dev/null 2>&1
echo end

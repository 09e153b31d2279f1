#!/bin/busybox sh
# The emulated board's whole user space: runs the cases of the board test
# one after another and powers off. Everything a case leaves (its exit
# status, its messages, the waveform file) goes to the console between
# marker lines that the test reads back.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev

# The network card, for the logger's database only: QEMU's user network,
# closed to everything but one forwarded port on the host's loopback.
for module in virtio_mmio failover net_failover virtio_net; do insmod /lib/modules/$module.ko; done
ip link set lo up
ip link set eth0 up
ip addr add 10.0.2.15/24 dev eth0

say() { echo "@@@ $*"; }

# A key written after the program has ended must not end this script (and
# with it the board) by SIGPIPE.
trap '' PIPE

# Waits until FILE holds TEXT; 1 after about a minute, or at once when the
# program has ended.
wait_for() {
  tries=0
  while [ "$(cat "$1" 2>/dev/null)" != "$2" ]; do
    kill -0 "$program" 2>/dev/null || return 1
    tries=$((tries + 1))
    [ $tries -gt 1200 ] && return 1
    sleep 0.05
  done
}

# The enables in the waveform file so far (it is flushed at every enable).
enables() { grep -c '^1%' pulse.vcd 2>/dev/null || echo 0; }

# Waits until the waveform file holds COUNT enables.
wait_enables() {
  tries=0
  while [ "$(enables)" -lt "$1" ]; do
    kill -0 "$program" 2>/dev/null || return 1
    tries=$((tries + 1))
    [ $tries -gt 1200 ] && return 1
    sleep 0.05
  done
}

# With the plant frozen by the emergency stop, every motor letter in turn
# stands in Motor.txt for two whole frames, so that one frame carries it.
every_letter() {
  wait_for Safety.txt s || say "$name: no emergency stop"
  for letter in s j u U k d D h o O t c C; do
    count=$(enables)
    printf %s "$letter" >Motor.txt
    wait_enables $((count + 2)) || say "$name: no frame for $letter"
  done
}

# Runs the program in a fresh folder with the settings of the case; the keys
# go through a FIFO, each when the elevator takes a command again. The key
# "letters" stands for every_letter.
run_case() {
  name="$1" conf="$2" keys="$3"
  rm -rf /work && mkdir /work && cd /work
  cp "/cases/$conf" elevator.conf && chmod 600 elevator.conf
  printf r >Safety.txt
  printf yynnyynn >Limit.txt
  mkfifo keys
  elevator <keys >screen.txt 2>errors.txt &
  program=$!
  exec 3>keys
  for key in $keys; do
    case "$key" in
      letters) every_letter ;;
      q) printf %s "$key" >&3 ;;
      s)
        wait_for PermitCommand.txt c || say "$name: no command taken before $key"
        printf %s "$key" >&3
        ;;
      *)
        wait_for PermitCommand.txt c || say "$name: no command taken before $key"
        printf %s "$key" >&3
        wait_for PermitCommand.txt N || say "$name: $key not taken"
        ;;
    esac
  done
  wait $program
  status=$?
  exec 3>&-
  say "case $name status $status"
  say "begin $name errors.txt"
  cat errors.txt
  say "end"
  if [ -f pulse.vcd ]; then
    say "begin $name pulse.vcd"
    cat pulse.vcd
    say "end"
  fi
  cd /
}

say "board up"
ls /dev/gpiochip* >/dev/null 2>&1 || say "no GPIO chip"
run_case missing_chip missing_chip.conf ""
run_case line_twice line_twice.conf ""
# gpio-keys takes line 3 (the board's power button) for the kernel.
insmod /lib/modules/gpio_keys.ko
run_case busy_line busy_line.conf ""
say "journey starts"
# Up and down, then the emergency stop (with its alert mail), every motor
# letter while the plant stands frozen, and quit.
run_case journey journey.conf "u d s letters q"
say "board done"
poweroff -f

# The shell's reader of board/facts, for every script that needs the board's
# module table or clock layout: the simulated board, the stand-in modules'
# build, the stage-1 init of the qemu tests and the benchmark's baseline
# script (the loader's build reads the file with cmake/BoardFacts.cmake).
# POSIX sh, to be sourced: it runs under bash, dash and busybox sh, and it
# starts no process, so that the baseline script's time stays the time of
# its commands.
#
#   . board/facts.sh
#   facts_read FILE || { echo "$facts_error" >&2; exit 1; }
#
# facts_read checks each record as the build does (the file's own comment
# gives the format) and sets:
#   facts_modules            every module's name, in the file's order
#   facts_camera_removal     the camera modules' names in their removal order;
#   facts_camera_insertion   likewise in insertion order, and the same two
#   facts_imu_removal        for the IMU modules
#   facts_imu_insertion
#   facts_clocks             the clocks' names, in the file's order
#   facts_clock_dir, facts_vic_dir, facts_vic_devfreq, facts_vic_rate
# On a file it cannot read or a record it refuses, it sets facts_error to
# "FILE: what is wrong" and fails.
#
# facts_module NAME sets fact_kind (camera or imu), fact_parameter (sync_mode
# or -) and fact_path (under /usr/lib/modules/RELEASE/) for module NAME;
# facts_clock NAME sets fact_max_rate. Both fail for a name the file lacks.
#
# Names may only hold letters, digits and '_': they become parts of the
# reader's variable names, which is how it orders and finds modules without
# starting sort or awk. The variables whose names start with _facts are its
# own.
# shellcheck shell=sh disable=SC2034,SC2154
# (SC2034: the facts_ variables are for the scripts that source this file;
# SC2154: _facts_last and the like are assigned through eval.)

facts_read() {
  facts_error=
  if ! [ -r "$1" ] || ! [ -f "$1" ]; then
    facts_error="cannot read $1"
    return 1
  fi
  # What an earlier read noted goes first: a name read twice is an error.
  for _facts_k in ${facts_modules:-}; do unset "_facts_module_$_facts_k"; done
  for _facts_k in ${facts_clocks:-}; do unset "_facts_clock_$_facts_k"; done
  facts_modules='' facts_clocks=''
  facts_camera_removal='' facts_camera_insertion='' facts_imu_removal='' facts_imu_insertion=''
  facts_clock_dir='' facts_vic_dir='' facts_vic_devfreq='' facts_vic_rate=''
  _facts_max_camera=0 _facts_max_imu=0
  case $- in *f*) _facts_glob=off ;; *) _facts_glob=on ;; esac
  set -f
  _facts_status=0
  while IFS= read -r _facts_line || [ -n "$_facts_line" ]; do
    _facts_line=${_facts_line%%#*}
    # Split into words on purpose, with globbing off.
    # shellcheck disable=SC2086
    _facts_record "$_facts_line" $_facts_line || { _facts_status=1; break; }
  done <"$1"
  [ "$_facts_glob" = off ] || set +f
  if [ "$_facts_status" = 0 ]; then
    for _facts_k in camera imu; do
      _facts_order "$_facts_k" removal || { _facts_status=1; break; }
      _facts_order "$_facts_k" insertion || { _facts_status=1; break; }
    done
  fi
  _facts_forget
  if [ "$_facts_status" = 0 ]; then
    for _facts_k in camera_removal imu_removal clocks clock_dir vic_dir vic_devfreq vic_rate; do
      eval "_facts_v=\$facts_$_facts_k"
      if [ -z "$_facts_v" ]; then
        facts_error="no ${_facts_k%_removal} record"
        _facts_status=1
        break
      fi
    done
  fi
  [ -z "$facts_error" ] || facts_error="$1: $facts_error"
  return "$_facts_status"
}

facts_module() { # NAME
  case $1 in '' | *[!A-Za-z0-9_]*) return 1 ;; esac
  eval "[ -n \"\${_facts_module_$1:-}\" ]" || return 1
  eval "set -- \$_facts_module_$1"
  fact_kind=$1 fact_parameter=$2 fact_path=$3
}

facts_clock() { # NAME
  case $1 in '' | *[!A-Za-z0-9_]*) return 1 ;; esac
  eval "[ -n \"\${_facts_clock_$1:-}\" ]" || return 1
  eval "_facts_v=\$_facts_clock_$1"
  fact_max_rate=$_facts_v
}

# _facts_record LINE WORD...: takes in one line, its comment removed.
_facts_record() {
  _facts_text=$1
  shift
  [ $# -gt 0 ] || return 0
  case "$1 $#" in
    "module 7")
      if ! _facts_name "$3" || ! _facts_position "$4" || ! _facts_position "$5"; then
        facts_error="malformed module record: $_facts_text"
        return 1
      fi
      case "$2/$6/$7" in
        camera/*/* | imu/*/*) ;;
        *) facts_error="malformed module record: $_facts_text"; return 1 ;;
      esac
      case "$6/$7" in
        sync_mode/?*.ko | -/?*.ko) ;;
        *) facts_error="malformed module record: $_facts_text"; return 1 ;;
      esac
      case $7 in
        *[!A-Za-z0-9_./-]*) facts_error="malformed module record: $_facts_text"; return 1 ;;
      esac
      if eval "[ -n \"\${_facts_module_$3:-}\" ]"; then
        facts_error="module $3 appears twice"
        return 1
      fi
      _facts_place "$2" removal "$4" "$3" || return 1
      _facts_place "$2" insertion "$5" "$3" || return 1
      eval "_facts_module_$3=\"\$2 \$6 \$7\""
      facts_modules="${facts_modules:+$facts_modules }$3"
      ;;
    module\ *)
      facts_error="a module record has 6 fields: $_facts_text"
      return 1
      ;;
    "clock 3")
      case $3 in '' | *[!0-9]*) facts_error="malformed clock record: $_facts_text"; return 1 ;; esac
      _facts_name "$2" || { facts_error="malformed clock record: $_facts_text"; return 1; }
      if eval "[ -n \"\${_facts_clock_$2:-}\" ]"; then
        facts_error="clock $2 appears twice"
        return 1
      fi
      eval "_facts_clock_$2=\$3"
      facts_clocks="${facts_clocks:+$facts_clocks }$2"
      ;;
    "clock_dir 2") facts_clock_dir=$2 ;;
    "vic_dir 2") facts_vic_dir=$2 ;;
    "vic_devfreq 2") facts_vic_devfreq=$2 ;;
    "vic_rate 2") facts_vic_rate=$2 ;;
    *)
      facts_error="unknown or malformed record: $_facts_text"
      return 1
      ;;
  esac
}

_facts_name() { case $1 in '' | *[!A-Za-z0-9_]*) return 1 ;; esac; }
_facts_position() { case $1 in '' | 0* | *[!0-9]*) return 1 ;; esac; }

# _facts_place KIND ORDER POSITION NAME: notes NAME at POSITION of KIND's
# ORDER; two modules of a kind may not share a position.
_facts_place() {
  if eval "[ -n \"\${_facts_at_$1_$2_$3:-}\" ]"; then
    eval "facts_error=\"\$4 and \$_facts_at_$1_$2_$3 share $1 $2 position \$3\""
    return 1
  fi
  eval "_facts_at_$1_$2_$3=\$4"
  eval "[ \"\$3\" -le \"\$_facts_max_$1\" ]" || eval "_facts_max_$1=\$3"
}

# _facts_order KIND ORDER: sets facts_KIND_ORDER from the positions noted,
# the lowest first (a gap between positions is no error).
_facts_order() {
  _facts_p=1 _facts_list=
  eval "_facts_last=\$_facts_max_$1"
  while [ "$_facts_p" -le "$_facts_last" ]; do
    eval "_facts_v=\${_facts_at_$1_$2_$_facts_p:-}"
    [ -z "$_facts_v" ] || _facts_list="${_facts_list:+$_facts_list }$_facts_v"
    _facts_p=$((_facts_p + 1))
  done
  eval "facts_$1_$2=\$_facts_list"
}

# _facts_forget: drops the positions noted, which only the ordering needs.
_facts_forget() {
  for _facts_k in camera imu; do
    eval "_facts_last=\$_facts_max_$_facts_k"
    _facts_p=1
    while [ "$_facts_p" -le "$_facts_last" ]; do
      unset "_facts_at_${_facts_k}_removal_$_facts_p" "_facts_at_${_facts_k}_insertion_$_facts_p"
      _facts_p=$((_facts_p + 1))
    done
  done
}

# Sourced by the lab's measurement scripts: the service in the lab's client namespace.
# The script sets PREFIX, VEYRA_LAB_DIR, LAB_ROOT, ENROLL, AGENT_CPUS and may set ENROLL_PREFERENCES;
# AGENT_PID is the running service's pid (empty when none runs).
AGENT_PID=""

in_client() { ip netns exec "$PREFIX-client" "$@"; }

stop_agent() {
  if [ -n "$AGENT_PID" ] && kill -0 "$AGENT_PID" 2>/dev/null; then
    kill -TERM "$AGENT_PID" 2>/dev/null || true
    wait "$AGENT_PID" 2>/dev/null || true
  fi
  AGENT_PID=""
}

# Enrols a fresh data directory, starts the program and waits until its tunnel is up and the
# bypassed name's address is known to it.
start_agent() {
  local program="$1"
  rm -rf "$LAB_ROOT"
  # shellcheck disable=SC2086 # preferences are words
  VEYRA_ROOT="$LAB_ROOT" "$ENROLL" 4711 tolk.lab.test lab-user ${ENROLL_PREFERENCES:-} >/dev/null
  # Started here, not through a function, so that $! is the service's own pid (each step execs the next).
  ip netns exec "$PREFIX-client" env VEYRA_ROOT="$LAB_ROOT" VEYRA_TRUSTED_ROOTS="$VEYRA_LAB_DIR/pki/ca.pem" VEYRA_DATAPOD_DOMAIN=.lab.test \
    taskset -c "$AGENT_CPUS" "$program" >>"$VEYRA_LAB_DIR/logs/agent.out" 2>&1 </dev/null &
  AGENT_PID=$!
  for _ in $(seq 1 600); do
    if grep -qs "Connection to Veyr successful" "$LAB_ROOT/Library/Application Support/Orvalle Veyr Agent"/veyr-agent-log-*.log; then
      # The proxy's rules are in place once the tunnel is up; the name's answer, snooped, makes its
      # address a bypassed one.
      sleep 1
      in_client setpriv --reuid=nobody --regid=nogroup --clear-groups getent hosts bypass.lab.test >/dev/null
      return 0
    fi
    kill -0 "$AGENT_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "FAILED: $program did not connect (log: $VEYRA_LAB_DIR/logs/agent.out)" >&2
  return 1
}


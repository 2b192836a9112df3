# Sourced by scripts that need the local stand-in of the price service.
# start_dev_service BIN_DIR LOG_FILE starts it on 127.0.0.1 with automatic
# approval and sets dev_service_url and dev_service_pid; stop_dev_service
# ends it (safe to call when it never started).
dev_service_pid=
dev_service_url=

start_dev_service() {
  local bin=$1 log=$2
  "$bin/tools/dev-service/dev-service" --port 0 --auto-approve >"$log" 2>&1 &
  dev_service_pid=$!
  for _ in $(seq 100); do
    dev_service_url=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$log" || true)
    [[ -n "$dev_service_url" ]] && return 0
    sleep 0.1
  done
  cat "$log" >&2
  echo "the local service did not start" >&2
  return 1
}

stop_dev_service() {
  if [[ -n "$dev_service_pid" ]]; then
    kill "$dev_service_pid" 2>/dev/null || true
    wait "$dev_service_pid" 2>/dev/null || true
    dev_service_pid=
  fi
}

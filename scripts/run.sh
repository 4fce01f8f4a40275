#!/usr/bin/env bash
# Installs what is missing, builds, prepares the seed database and the download CDN, starts our
# backend on a free loopback port and runs the program against it. The backend stops when the
# program exits. Set GEMINI_API_KEY (and optionally TARVEXA_UPSTREAM) to use the real model service.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh
tools="$root/build/tools"
run="$root/build/run"
cdn="$run/cdn"
mkdir -p "$cdn" "$run/resources/config" "$run/resources/data"

shared="$root/../shared/data"
catalog="$root/data/sample_hts.csv"
[ -f "$shared/hts/htsdata.csv" ] && catalog="$shared/hts/htsdata.csv"

# Seed database: the USITC download when online, else the shared export, else our sample catalog.
[ -s "$root/data/customs.db" ] || "$tools/build_hts"

# Reference files the CDN serves.
if [ ! -s "$cdn/section301_exclusions.json" ] && [ -f "$shared/section301/chapter99_2026_rev_6.txt.gz" ]; then
  "$tools/build_exclusion_dataset" --input "$shared/section301/chapter99_2026_rev_6.txt.gz" \
    --output "$cdn/section301_exclusions.json"
fi
if [ ! -s "$cdn/cross_rulings_export.json" ] && [ -f "$shared/cross/ny_ruling_ids_scraper.jsonl" ]; then
  "$tools/build_cross_export" -o "$cdn/cross_rulings_export.json" "$shared/cross/ny_ruling_ids_scraper.jsonl"
fi

# Our backend on a free loopback port.
rm -f "$run/port"
backend_args=(--host 127.0.0.1 --port 0 --port-file "$run/port" --cdn-dir "$cdn" --catalog "$catalog"
              --usage-db "$run/usage.db" --manifest "$root/config/backend_manifest.json")
[ -s "$cdn/section301_exclusions.json" ] && backend_args+=(--exclusions "$cdn/section301_exclusions.json")
[ -n "${TARVEXA_UPSTREAM:-}" ] && backend_args+=(--upstream "$TARVEXA_UPSTREAM")
"$tools/tarvexa-backend" "${backend_args[@]}" &
backend_pid=$!
trap 'kill "$backend_pid" 2>/dev/null || true; wait "$backend_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 300); do [ -s "$run/port" ] && break; sleep 0.1; done
[ -s "$run/port" ] || { echo "The backend did not start." >&2; exit 1; }
url="http://127.0.0.1:$(cat "$run/port")"
echo "Backend: $url"

# The semantic index, embedded through the backend.
[ -s "$cdn/hts_embeddings.npy" ] || "$tools/build_index" --catalog "$catalog" --cdn-dir "$cdn" --backend "$url"

# Settings of this run: the deployment's bootstrap key, and the backend and CDN just started.
password="$(sed -n 's/.*"db_password": *"\([^"]*\)".*/\1/p' "$root/config/settings.json")"
cat > "$run/resources/config/settings.json" <<JSON
{
  "db_password": "$password",
  "license_backend_url": "$url",
  "semantic_index_url": "$url/cdn",
  "exclusion_data_url": "$url/cdn/section301_exclusions.json",
  "feedback_email": "support@tarvexa.example"
}
JSON
ln -sfn "$root/data/customs.db" "$run/resources/data/customs.db"
export TARVEXA_RESOURCE_ROOT="$run/resources" LICENSE_BACKEND_URL="$url"

# Section 301 exclusions into the seed database from the CDN (first run only).
[ -f "$run/exclusions.done" ] || { "$tools/build_exclusions" --db "$root/data/customs.db" && touch "$run/exclusions.done"; } || true

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: running the window on a virtual screen (xvfb-run)."
  xvfb-run -a -s "-screen 0 1600x1000x24" "$root/build/gui/tarvexa"
else
  "$root/build/gui/tarvexa"
fi

#!/usr/bin/env bash
# The browser test of the local pages: writes the pages and scripts with page_fixture, installs the test's
# npm packages into the build tree when missing, and runs the Node test against Debian's Chromium.
# usage: run.sh PAGE_FIXTURE WORK_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fixture=$1
work=$2

mkdir -p "$work/fixtures" "$work/screenshots"
"$fixture" "$work/fixtures"

# npm ci again only when the lock file changed.
if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" || [ ! -d "$work/node_modules/playwright-core" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
fi
cp "$here/pages.test.mjs" "$here/init_script_vm.test.mjs" "$work/"

cd "$work"
PAGES_FIXTURES="$work/fixtures" PAGES_SCREENSHOTS="$work/screenshots" \
  exec node --test --test-reporter=spec pages.test.mjs init_script_vm.test.mjs

# The demo world for the real program, for sourcing by bash scripts: a temporary program folder
# (the program, the page, the icon, the stand-in cores as tools/, the test CA as cacert.pem and an
# environment file naming the demo service), the demo service, and temporary data and session
# folders.
#   demo_start <program> <stand-in core> <demo service> <test CA> <source folder>
# sets demo_dir, demo_program (the copy to run), demo_data, demo_requests (the service's request
# log) and exports ORVANTIX_VPN_DATA_DIR and XDG_RUNTIME_DIR; demo_stop ends the service and
# removes the folders.

demo_stop() {
    if [ -n "${demo_service_pid:-}" ]; then
        kill "$demo_service_pid" 2>/dev/null
        wait "$demo_service_pid" 2>/dev/null
        demo_service_pid=
    fi
    [ -n "${demo_dir:-}" ] && rm -rf "$demo_dir"
    demo_dir=
}

demo_start() {
    local program=$1 core=$2 service=$3 ca=$4 src=$5
    demo_dir=$(mktemp -d "${TMPDIR:-/tmp}/orvantix-demo.XXXXXX")
    local prog=$demo_dir/program
    mkdir -p "$prog/tools" "$demo_dir/service" "$demo_dir/data" "$demo_dir/run"
    chmod 700 "$demo_dir/run"
    cp "$program" "$prog/orvantix-vpn"
    cp -r "$src/ui" "$prog/ui"
    cp "$src/Logo.ico" "$prog/Logo.ico"
    cp "$ca" "$prog/cacert.pem"
    cp "$core" "$prog/tools/sing-box"
    cp "$core" "$prog/tools/xray"

    "$service" "$demo_dir/service" &
    demo_service_pid=$!
    local i
    for i in $(seq 600); do
        [ -e "$demo_dir/service/service.env" ] && break
        kill -0 "$demo_service_pid" 2>/dev/null || { echo "demo service ended" >&2; return 1; }
        sleep 0.1
    done
    [ -e "$demo_dir/service/service.env" ] || { echo "demo service did not start" >&2; return 1; }
    cp "$demo_dir/service/service.env" "$prog/.env"

    demo_program=$prog/orvantix-vpn
    demo_data=$demo_dir/data
    demo_requests=$demo_dir/service/requests.log
    export ORVANTIX_VPN_DATA_DIR=$demo_data
    # The single-instance guard lives here: the demo never meets a client of the desktop.
    export XDG_RUNTIME_DIR=$demo_dir/run
}

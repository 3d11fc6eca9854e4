# The client's tray menu as the desktop's tray sees it on the session bus, for sourcing by bash
# scripts. Every call goes through "${tray_gdbus[@]}": gdbus on the caller's session bus unless
# the caller set it beforehand (e.g. to gdbus run as another user on that user's bus).

[ -n "${tray_gdbus+set}" ] || tray_gdbus=(gdbus)
tray_menu_path=/org/ayatana/NotificationItem/orvantix_vpn/Menu

# find_quit_item: true once a name on the bus serves the menu with the "Выход" item; sets
# menu_name and quit_item.
find_quit_item() {
    local name layout
    for name in $("${tray_gdbus[@]}" call --session --dest org.freedesktop.DBus \
        --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.ListNames |
        grep -o "':1\.[0-9]*'" | tr -d "'"); do
        # A name that does not answer may hold the search up for gdbus's default 25 s.
        layout=$("${tray_gdbus[@]}" call --session --timeout 5 --dest "$name" \
            --object-path "$tray_menu_path" --method com.canonical.dbusmenu.GetLayout 0 1 '@as []' \
            2>/dev/null) || continue
        quit_item=$(grep -o "([0-9]*, {[^}]*'Выход'" <<<"$layout" | grep -o "^([0-9]*" | tr -d '(')
        [ -n "$quit_item" ] && menu_name=$name && return 0
    done
    return 1
}

# choose_quit: clicks the item find_quit_item found.
choose_quit() {
    "${tray_gdbus[@]}" call --session --dest "$menu_name" --object-path "$tray_menu_path" \
        --method com.canonical.dbusmenu.Event "$quit_item" clicked '<0>' 0 >/dev/null
}

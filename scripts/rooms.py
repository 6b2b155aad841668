#!/usr/bin/env python3
"""Prints the arrows between the rooms of dovaraze/ (a room is a folder; an arrow is a room whose
files include another room's headers) and every arrow that runs back up the order below.

    scripts/rooms.py            the arrows, then those that run back up; exit status 1 if any do
    scripts/rooms.py DIR        the same for another checkout's dovaraze/ folder
"""
import pathlib
import re
import sys

# Bottom to top: a room may include only the rooms before it.
ORDER = [
    "core",           # the ground: context, configuration and quarantine stores, files, repair turns
    "backup_format",  # the backup document's format, written and read back
    "enforcement",    # limits, punishments, reports, the request pacer, the Redis cache store
    "attribution",    # the audit entry and actor behind an event
    "history",        # what the bot remembers of each guild, in SQLite
    "detection",      # the gateway monitors and the look-back after a gap
    "backup",         # the backups, the message cache and its replay
    "creations",      # how the bot's own creations are recognised
    "recovery",       # the repair after a punishment, what each guild is owed
    "messages",       # message protection
    "revert",         # change detection and auto-revert
    "restore",        # rebuilding a guild from its backup
    "views",          # the panels
    "commands",       # the command tree
    "cog",            # the composition root and the extension's entry
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"dovaraze/([^/"]+)/')


def arrows(root: pathlib.Path) -> dict[str, set[str]]:
    found: dict[str, set[str]] = {}
    for room in sorted(p for p in root.iterdir() if p.is_dir()):
        targets = found.setdefault(room.name, set())
        for source in sorted(room.rglob("*")):
            if source.suffix not in (".hpp", ".cpp") or not source.is_file():
                continue
            for line in source.read_text(encoding="utf-8").splitlines():
                match = INCLUDE.match(line)
                if match and match.group(1) != room.name:
                    targets.add(match.group(1))
    return found


def main() -> int:
    checkout = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    found = arrows(checkout / "dovaraze")
    unplaced = sorted(set(found) - set(ORDER))
    if unplaced:
        print("rooms not in the order:", ", ".join(unplaced))
        return 1
    rank = {room: i for i, room in enumerate(ORDER)}
    back = []
    total = 0
    for room in ORDER:
        targets = sorted(found.get(room, ()), key=lambda r: rank.get(r, -1))
        total += len(targets)
        print(f"{room} -> {', '.join(targets) if targets else '(nothing)'}")
        back += [(room, t) for t in targets if rank.get(t, len(ORDER)) >= rank[room]]
    print(f"{total} arrows, {len(back)} back up")
    for room, target in back:
        print(f"  back up: {room} -> {target}")
    return 1 if back else 0


if __name__ == "__main__":
    sys.exit(main())

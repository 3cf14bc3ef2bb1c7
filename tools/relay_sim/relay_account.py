"""The control server's remote-access account, for relay_jox.py: the
account's user and password, its computers with search and paging, which
of them is the asking computer, and the knobs of a server that drops or
answers slowly.

Server key "account" (all optional):

  user, password   the account's login; a "login" whose user or password
                   differs is refused ("error" "login" with the message
                   "Invalid user name or password."). Without a password
                   every login is accepted.
  web_session      the session token pushed after a good login as
                   "domain_data" {"light::web_session": token} ("web-<n>")
  settings         further "domain_data" settings pushed with it
  computers        [record, ...]: the account's computers ("co_id",
                   "description", "addr", "status", "tags"; "last_used"
                   "true" puts a computer in the last-used list); a number
                   n makes n computers "lab-1" to "lab-n" (ids "c1" ...,
                   odd ones online, the first three last used, or as
                   many as "last_used" says)
  this             [co_id, ...]: the asking computer's ids in the account;
                   "has_access" is true with them when given, else false
  drop_after_login n: the next n logins are not answered: the relay
                   connection is dropped as they arrive (true: every one)
  slow             {command: seconds}: that request's answer goes out that
                   much later (other requests are answered meanwhile)

"get_list_srv" reads its option map as the computer writes it:
  "last_used" "true"        the last-used computers, in their order
  "simple_search" "true"    the computers whose description, address or
                            tags hold "search" (case-insensitive; "*" is
                            every computer), by description unless
                            "noorder" is "true" (the stored order)
  "limits" "true"           only "limits_count" of them from "limits_from"
and answers the page with "offset" = limits_from and "total" = the number
of matches.
"""
import threading

TRUE = "true"


def _int(text, default):
    try:
        return max(0, int(text))
    except (TypeError, ValueError):
        return default


def computers(account):
    """The account's computers as records."""
    given = account.get("computers", [])
    if isinstance(given, int):
        recent = _int(account.get("last_used"), 3)
        return [{"co_id": "c%d" % i, "description": "lab-%d" % i, "addr": "10.0.0.%d" % i,
                 "status": "online" if i % 2 else "offline", "tags": "t%d" % (i % 3),
                 "last_used": TRUE if i <= recent else ""} for i in range(1, given + 1)]
    return [dict(c) for c in given]


def _shown(record):
    return {k: v for k, v in record.items() if k != "last_used"}


def search(account, options):
    """(page, offset, total) of a "get_list_srv" option map."""
    every = computers(account)
    if options.get("last_used") == TRUE:
        found = [c for c in every if c.get("last_used") == TRUE]
    elif options.get("simple_search") == TRUE:
        text = options.get("search", "").strip().lower()
        if text == "*":
            found = every
        else:
            found = [c for c in every
                     if any(text in c.get(k, "").lower() for k in ("description", "addr", "tags"))]
        if options.get("noorder") != TRUE:
            found = sorted(found, key=lambda c: c.get("description", "").lower())
    else:
        found = []
    offset = 0
    page = found
    if options.get("limits") == TRUE:
        offset = _int(options.get("limits_from"), 0)
        page = found[offset:offset + _int(options.get("limits_count"), 0)]
    return [_shown(c) for c in page], offset, len(found)


def login_refused(account, request):
    if "password" not in account:
        return False
    given = request.get("password")
    given = bytes(given.value).decode("utf-8", "surrogateescape") if hasattr(given, "value") else ""
    return (given != account["password"]
            or ("user" in account and request.get("user", "") != account["user"]))


def values(jox, channel, command, request):
    """The server's values for `command` when the account answers it, else
    None."""
    account = jox.cfg.get("account")
    if not isinstance(account, dict):
        return None
    if command == "get_list_srv":
        page, offset, total = search(account, request.get("options", {}))
        return {"servers": page, "extra": {}, "offset": offset, "total": total}
    if command == "has_access":
        ids = account.get("this")
        return {"access": bool(ids), "ids": list(ids) if ids else None}
    return None


def answer(jox, channel, command, request):
    """Takes over the answer to `command` and returns True, or returns
    False for relay_jox to answer as usual."""
    account = jox.cfg.get("account")
    if not isinstance(account, dict):
        return False
    delay = account.get("slow", {}).get(command)
    if delay and not request.get("__late"):
        late = dict(request, __late=True)
        jox.log(event="account-slow", channel=channel, command=command, seconds=delay)
        timer = threading.Timer(float(delay), lambda: jox.answer(channel, command, late))
        timer.daemon = True
        timer.start()
        return True
    if command != "login":
        return False
    drops = account.get("drop_after_login")
    if drops is True or (isinstance(drops, int) and drops > 0):
        # The login arrived but is never answered: the connection ends
        # before the computer learns whether it was accepted.
        if drops is not True:
            account["drop_after_login"] = drops - 1
        jox.log(event="account-login", channel=channel, ok=None)
        jox.play(channel, {"drop": True})
        return True
    if login_refused(account, request):
        jox.log(event="account-login", channel=channel, ok=False)
        jox.emit(channel, "error", command,
                 {"description": "login", "message": "Invalid user name or password.", "custom": None},
                 [], "jox-reply")
        return True
    jox.log(event="account-login", channel=channel, ok=True)
    jox.emit(channel, "ok", command, {}, [], "jox-reply")
    n = jox.next_number()
    settings = dict(account.get("settings", {}))
    settings["light::web_session"] = account.get("web_session", "web-%d" % n)
    jox.play(channel, {"send": "domain_data", "settings": settings})
    return True

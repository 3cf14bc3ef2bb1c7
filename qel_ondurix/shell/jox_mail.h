#pragma once
// Invitation e-mail without a mail server of our own: a new message opens
// in the user's default mail program through a "mailto:" link (no
// recipient), and the user addresses and sends it.
//
// - mail_send takes a ready message: "subject" (trimmed of tabs, line
//   feeds, carriage returns and spaces) and "flatbody", or "body" when
//   "flatbody" is absent or empty. The caller's map is not changed.
// - mail_translate_send takes a template: it removes "subject" and "body"
//   from the map, translates both in the context "mail", turns the body's
//   markup into plain text (a "br" is a line feed, a link is its target)
//   and replaces, for each remaining entry in key order, "%key%" in both by
//   the value. A body that is not well-formed markup is logged ("invalid
//   mail provided: ...") and sent as translated.
// Neither throws; a mail program that cannot be opened is not reported.
// Translation belongs to the GUI thread.
#include <map>
#include <string>

namespace qel_jox {

void mail_send(const std::map<std::string, std::string> &mail);
void mail_translate_send(std::map<std::string, std::string> &mail);

// The body's text as mail_translate_send sends it; throws mirn::exception
// for markup that is not well formed.
std::string mail_strip_markup(const std::string &body);

} // namespace qel_jox

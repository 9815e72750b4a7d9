#pragma once
// The desktop's calendar store (Evolution Data Server) behind the command `apple_calendar`, so the
// front end speaks to it as it would to the Mac's Calendar. Calendars are known by their display
// names: a name given twice means every calendar of that name when reading busy times, and the
// first of them (by source uid) when adding or removing. Runs in the helper process.

#include <string>

#include <nlohmann/json.hpp>

#include "fw/result.hpp"

namespace vistrel::studio {

inline constexpr const char* no_calendar_service_text =
    "No calendar service is running on this computer. Install GNOME Calendar or Evolution, or use Google Calendar.";

// args.action is one of:
//   "list"                                        → [{name, writable}], one per name
//   "busy"   from, to (ISO instants), calendars   → [{start, end, allDay}] overlapping the window
//   "add"    calendar, title, start, end, location?, notes?  → {id} the new event's UID
//   "remove" calendar, id                         → {removed} events deleted
// Remote calendars are refreshed before a busy read; a failed refresh fails the read, and so does
// one that would answer more than 10,000 instances. Each call gives up after 30 seconds, and at
// once when the thread's stop is requested. Any thread.
fw::result<nlohmann::ordered_json> apple_calendar(const nlohmann::json& args);

// A busy read of the events of an iCalendar text as though they were the calendar `name`: the
// same answer and failures, without the calendar service. For tests.
fw::result<nlohmann::ordered_json> busy_in_text(const std::string& ics, const std::string& name,
                                                const std::string& from, const std::string& to);

}  // namespace vistrel::studio

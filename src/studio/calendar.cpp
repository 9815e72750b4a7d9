#include "studio/calendar.hpp"

#include <libecal/libecal.h>
#include <libedataserver/libedataserver.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "fw/stop.hpp"

namespace vistrel::studio {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr auto call_limit = std::chrono::seconds(30);
constexpr const char* registry_name = "org.gnome.evolution.dataserver.Sources5";

template <class T>
struct unref {
  void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using gobj = std::unique_ptr<T, unref<T>>;

struct error_free {
  void operator()(GError* e) const { g_error_free(e); }
};
using gerror = std::unique_ptr<GError, error_free>;

// One call's cancellation: by the thread's stop (the app closing) or after 30 seconds.
class deadline {
 public:
  deadline()
      : cancel_(g_cancellable_new()),
        on_stop_(fw::this_thread_stop().token(), [c = cancel_.get()] { g_cancellable_cancel(c); }),
        timer_([this](std::stop_token done) {
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lock(m);
          cv.wait_for(lock, done, call_limit, [] { return false; });
          if (!done.stop_requested()) {
            expired_ = true;
            g_cancellable_cancel(cancel_.get());
          }
        }) {}

  GCancellable* get() const { return cancel_.get(); }

  // The text of a failed library call: the library's own, unless this call was cut short.
  fw::failure fail(const GError* e, const std::string& before = {}) const {
    if (g_cancellable_is_cancelled(cancel_.get())) {
      if (expired_) return fw::fail("The calendar service didn't answer within 30 seconds. Try again.");
      return fw::fail(fw::stopped_text);
    }
    return fw::fail(before + (e && e->message ? e->message : "The calendar service failed."));
  }

 private:
  gobj<GCancellable> cancel_;
  std::atomic<bool> expired_{false};
  std::stop_callback<std::function<void()>> on_stop_;
  std::jthread timer_;  // last: stopped and joined before the rest goes
};

// Whether the session bus has the source registry, running or to be started on demand. Asked on
// a connection of its own, so a bus address changed since the last call is the one asked.
bool registry_on_bus(const deadline& d) {
  GError* raw = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, d.get(), &raw);
  gerror err(raw);
  if (!address) return false;
  gobj<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, d.get(), nullptr));
  g_free(address);
  if (!bus) return false;
  const auto ask = [&](const char* method, GVariant* params) -> GVariant* {
    return g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, params, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, d.get(), nullptr);
  };
  bool found = false;
  if (GVariant* owned = ask("NameHasOwner", g_variant_new("(s)", registry_name))) {
    gboolean has = FALSE;
    g_variant_get(owned, "(b)", &has);
    g_variant_unref(owned);
    found = has;
  }
  if (!found) {
    if (GVariant* names = ask("ListActivatableNames", nullptr)) {
      const gchar** list = nullptr;
      g_variant_get(names, "(^a&s)", &list);
      for (auto p = list; p && *p && !found; ++p) found = g_strcmp0(*p, registry_name) == 0;
      g_free(list);
      g_variant_unref(names);
    }
  }
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  return found;
}

// A date and time of day read as UTC.
std::time_t utc_seconds(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return timegm(&tm);
}

// An ISO instant: YYYY-MM-DDTHH:MM[:SS[.fff]] then Z or ±HH:MM. Fractions are dropped.
std::optional<std::time_t> parse_instant(const json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  int y, mo, d, h, mi, sec = 0, used = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d%n", &y, &mo, &d, &h, &mi, &used) != 5 || used != 16)
    return std::nullopt;
  std::size_t at = 16;
  if (at < s.size() && s[at] == ':') {
    if (at + 3 > s.size() || !std::isdigit(static_cast<unsigned char>(s[at + 1])) ||
        !std::isdigit(static_cast<unsigned char>(s[at + 2])))
      return std::nullopt;
    sec = (s[at + 1] - '0') * 10 + (s[at + 2] - '0');
    at += 3;
    if (at < s.size() && s[at] == '.') {
      ++at;
      const std::size_t digits = at;
      while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) ++at;
      if (at == digits) return std::nullopt;
    }
  }
  long offset = 0;
  if (at < s.size() && s[at] == 'Z' && at + 1 == s.size()) {
  } else if (at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && s[at + 3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(s.c_str() + at + 1, "%2d:%2d", &oh, &om) != 2 || oh > 23 || om > 59) return std::nullopt;
    offset = (s[at] == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
  } else {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  return utc_seconds(y, mo, d, h, mi, sec) - offset;
}

// As JavaScript's toISOString writes it.
std::string iso_text(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return buf;
}

std::string make_time(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[24];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string text_arg(const json& args, const char* key) {
  const auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The enabled calendars, by name then by uid, so "the first of a name" is always the same one.
class sources {
 public:
  explicit sources(ESourceRegistry* registry)
      : list_(e_source_registry_list_enabled(registry, E_SOURCE_EXTENSION_CALENDAR)) {
    for (GList* l = list_; l; l = l->next) sorted_.push_back(E_SOURCE(l->data));
    std::sort(sorted_.begin(), sorted_.end(), [](ESource* a, ESource* b) {
      const int by_name = g_strcmp0(e_source_get_display_name(a), e_source_get_display_name(b));
      return by_name != 0 ? by_name < 0 : g_strcmp0(e_source_get_uid(a), e_source_get_uid(b)) < 0;
    });
  }
  ~sources() { g_list_free_full(list_, g_object_unref); }
  sources(const sources&) = delete;
  sources& operator=(const sources&) = delete;

  const std::vector<ESource*>& all() const { return sorted_; }
  std::vector<ESource*> named(const std::string& name) const {
    std::vector<ESource*> out;
    for (ESource* s : sorted_)
      if (name == e_source_get_display_name(s)) out.push_back(s);
    return out;
  }

 private:
  GList* list_;
  std::vector<ESource*> sorted_;
};

fw::failure no_calendar(const std::string& name) { return fw::fail("No calendar named " + name); }

fw::result<gobj<ECalClient>> connect(ESource* source, const deadline& d) {
  GError* raw = nullptr;
  // Not waiting for the backend to be online: a busy read refreshes it anyway.
  EClient* client = e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, static_cast<guint32>(-1), d.get(), &raw);
  gerror err(raw);
  if (!client) return d.fail(err.get(), std::string("Couldn't open the calendar ") + e_source_get_display_name(source) + ": ");
  return gobj<ECalClient>(E_CAL_CLIENT(client));
}

fw::result<ojson> list(const sources& all, const deadline& d) {
  ojson out = ojson::array();
  std::set<std::string> seen;
  for (ESource* s : all.all()) {
    const std::string name = e_source_get_display_name(s);
    if (!seen.insert(name).second) continue;
    // A calendar that can't be opened now is listed, but not offered for new events.
    bool writable = false;
    if (auto client = connect(s, d)) {
      writable = !e_client_is_readonly(E_CLIENT(client->get()));
    } else if (g_cancellable_is_cancelled(d.get())) {
      return client.error();
    }
    out.push_back(ojson{{"name", name}, {"writable", writable}});
  }
  return out;
}

struct busy_interval {
  std::time_t start;
  std::time_t end;
  bool all_day;
};

// Past this many instances a busy read fails: half a year ahead at thirty events a day is 5,400.
constexpr std::size_t max_instances = 10'000;
// Steps the rules of one event may take together, its exception rules' too: about half a second
// of libical's. Only a rule that can't skip to the window (see skip_to) takes those before it.
constexpr std::size_t max_steps = 100'000;
// A change of clocks lengthens an instance by up to two hours, save in UTC.
constexpr std::time_t clock_change = 2 * 3600;
// The dates of a walked series handed to libecal at once.
constexpr std::size_t batch = 64;

fw::failure too_many(const std::string& name) {
  return fw::fail("Couldn't read the calendar " + name +
                  ": more than 10,000 events fall in the dates asked for. An event that repeats every few minutes "
                  "or seconds does that; make it repeat less often.");
}

fw::failure too_often(const std::string& name, ICalComponent* ic) {
  const char* summary = i_cal_component_get_summary(ic);
  return fw::fail("Couldn't read the calendar " + name + ": " +
                  (summary && *summary ? std::string("“") + summary + "”" : std::string("an event")) +
                  " repeats too often to read. Make it repeat less often.");
}

struct expand_state {
  std::time_t from, to;
  ICalTimezone* zone;
  const std::set<std::time_t>* moved;  // the series' starts that have an instance of their own
  std::vector<busy_interval>* out;
  std::size_t* left;                // the instances the read may still take
  std::set<std::time_t> seen = {};  // the starts the entry has given
  std::set<std::time_t> excluded = {};  // the starts its exception rules take out
  bool over = false;
};

std::time_t instant_of(ICalTime* t, ICalTimezone* fallback) {
  ICalTimezone* zone = i_cal_time_is_date(t) ? nullptr : i_cal_time_get_timezone(t);
  return i_cal_time_as_timet_with_zone(t, zone ? zone : fallback);
}

gboolean take_instance(ICalComponent*, ICalTime* start, ICalTime* end, gpointer data, GCancellable*, GError**) {
  auto& st = *static_cast<expand_state*>(data);
  const std::time_t s = instant_of(start, st.zone);
  const std::time_t e = std::max(s, instant_of(end, st.zone));
  if ((st.moved && st.moved->count(s)) || st.excluded.count(s)) return TRUE;
  if (s < st.to && e > st.from) {
    if (!st.seen.insert(s).second) return TRUE;
    if (*st.left == 0) {
      st.over = true;
      return FALSE;
    }
    --*st.left;
    st.out->push_back({s, e, i_cal_time_is_date(start) != 0});
  }
  return TRUE;
}

// Where the zones that entries name by TZID are found: the calendar service, or the text the
// entries came in.
struct zone_lookup {
  ECalRecurResolveTimezoneCb find;
  gpointer data;
};

// The zone of a time of the series as libecal reads it: UTC, else the calendar's zone of its
// TZID, else (a date, a floating time, a zone the calendar lacks) the computer's.
ICalTimezone* zone_of(ICalTime* t, ICalProperty* prop, const zone_lookup& zones, ICalTimezone* fallback,
                      const deadline& d) {
  if (i_cal_time_is_utc(t)) return i_cal_timezone_get_utc_timezone();
  if (i_cal_time_is_date(t)) return fallback;
  ICalTimezone* zone = nullptr;
  if (ICalParameter* p = i_cal_property_get_first_parameter(prop, I_CAL_TZID_PARAMETER)) {
    const char* tzid = i_cal_parameter_get_tzid(p);
    if (tzid && *tzid) zone = zones.find(tzid, zones.data, d.get(), nullptr);
    g_object_unref(p);
  }
  return zone ? zone : fallback;
}

// How long an instance of the series lasts: its end less its start, at least a day for a date.
std::time_t length_of(ICalComponent* ic, std::time_t start, bool date, const zone_lookup& zones, ICalTimezone* fallback,
                      const deadline& d) {
  std::time_t length = date ? 24 * 3600 : 0;
  if (gobj<ICalProperty> p{i_cal_component_get_first_property(ic, I_CAL_DTEND_PROPERTY)}) {
    gobj<ICalTime> end(i_cal_property_get_dtend(p.get()));
    ICalTimezone* zone = zone_of(end.get(), p.get(), zones, fallback, d);
    length = std::max(length, i_cal_time_as_timet_with_zone(end.get(), zone) - start);
  } else if (gobj<ICalProperty> p{i_cal_component_get_first_property(ic, I_CAL_DURATION_PROPERTY)}) {
    gobj<ICalDuration> duration(i_cal_property_get_duration(p.get()));
    length = std::max<std::time_t>(length, i_cal_duration_as_int(duration.get()));
  }
  return length;
}

void add_date(ICalComponent* to, ICalTime* at, const std::string& tzid) {
  gobj<ICalDatetimeperiod> when(i_cal_datetimeperiod_new());
  i_cal_datetimeperiod_set_time(when.get(), at);
  ICalProperty* p = i_cal_property_new_rdate(when.get());
  if (!tzid.empty()) i_cal_property_take_parameter(p, i_cal_parameter_new_tzid(tzid.c_str()));
  i_cal_component_take_property(to, p);
}

// Seconds of a time's wall clock, whatever its zone.
std::time_t wall_seconds(ICalTime* t) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  i_cal_time_get_date(t, &y, &mo, &d);
  i_cal_time_get_time(t, &h, &mi, &s);
  return utc_seconds(y, mo, d, h, mi, s);
}

// Whether the rule has a part that narrows its steps (BYDAY, BYHOUR and the like).
bool narrowed(ICalRecurrence* rule) {
  for (const auto by : {i_cal_recurrence_get_by_second, i_cal_recurrence_get_by_minute, i_cal_recurrence_get_by_hour,
                        i_cal_recurrence_get_by_day, i_cal_recurrence_get_by_month_day,
                        i_cal_recurrence_get_by_year_day, i_cal_recurrence_get_by_week_no,
                        i_cal_recurrence_get_by_month, i_cal_recurrence_get_by_set_pos})
    if (by(rule, 0) != I_CAL_RECURRENCE_ARRAY_MAX) return true;
  return false;
}

// A walk of the rule from the series' first start that skips what starts before `earliest`,
// where it can do so landing on the instances the whole walk would. A counted rule (COUNT) can't
// skip: its instances are numbered from the first. libical's own skip misplaces the steps of a
// rule repeating every few hours, minutes or seconds (it aligns them by the clock's hand, not by
// the time since the first start), so such a walk starts instead on the rule's last step, by the
// wall clock, before `earliest`. A whole walk of such a rule moves its steps on by the hour the
// clocks skip in spring, and realigns them by the rule's other parts (BYHOUR and the like), which
// a skip can't know: it skips only steps that an hour holds whole, of a rule without such parts.
ICalRecurIterator* skip_to(ICalRecurrence* rule, ICalTime* first, std::time_t earliest, ICalTimezone* zone) {
  if (i_cal_recurrence_get_count(rule) != 0) return i_cal_recur_iterator_new(rule, first);
  const ICalRecurrenceFrequency freq = i_cal_recurrence_get_freq(rule);
  const std::time_t unit = i_cal_time_is_date(first)                ? 0
                           : freq == I_CAL_SECONDLY_RECURRENCE ? 1
                           : freq == I_CAL_MINUTELY_RECURRENCE ? 60
                           : freq == I_CAL_HOURLY_RECURRENCE   ? 3600
                                                               : 0;
  gobj<ICalTime> at(i_cal_time_new_from_timet_with_zone(earliest, i_cal_time_is_date(first), zone));
  if (unit == 0) {
    ICalRecurIterator* walk = i_cal_recur_iterator_new(rule, first);
    if (walk) i_cal_recur_iterator_set_start(walk, at.get());
    return walk;
  }
  const std::time_t step = unit * std::max<std::time_t>(1, i_cal_recurrence_get_interval(rule));
  const std::time_t gap = wall_seconds(at.get()) - wall_seconds(first);
  if (gap <= 0 || narrowed(rule) || (3600 % step != 0 && zone != i_cal_timezone_get_utc_timezone()))
    return i_cal_recur_iterator_new(rule, first);
  const std::time_t skip = (gap - 1) / step * step;
  gobj<ICalTime> start(i_cal_time_clone(first));
  i_cal_time_adjust(start.get(), static_cast<int>(skip / 86400), 0, 0, static_cast<int>(skip % 86400));
  return i_cal_recur_iterator_new(rule, start.get());
}

// A series whose repeat rules are walked here rather than by libecal, which walks a rule from
// the series' first start however long ago: a copy of the series without its rules, the repeat
// rules' dates that may reach into the window, in order, to go back to it as dates of its own
// (RDATE), and the starts the exception rules take out. Those are kept here rather than written
// into the copy, which goes to libecal once for each batch of dates.
struct walked_series {
  gobj<ICalComponent> rest;
  std::vector<gobj<ICalTime>> dates;
  std::string tzid;  // the zone the dates name, as the series' start does, so libecal reads them alike
  std::set<std::time_t> excluded;
};

// The series walked from the window where its rules allow it; none for a series without rules.
// Fails past the read's instances left or the event's steps.
fw::result<std::optional<walked_series>> walk_rules(ICalComponent* ic, const zone_lookup& zones, ICalTimezone* fallback,
                                                    std::time_t from, std::time_t to, std::size_t left,
                                                    const std::string& name, const deadline& d) {
  gobj<ICalProperty> start_prop(i_cal_component_get_first_property(ic, I_CAL_DTSTART_PROPERTY));
  if (e_cal_util_component_is_instance(ic) || !start_prop ||
      (!e_cal_util_component_has_property(ic, I_CAL_RRULE_PROPERTY) &&
       !e_cal_util_component_has_property(ic, I_CAL_EXRULE_PROPERTY)))
    return std::optional<walked_series>();
  walked_series out;
  gobj<ICalTime> first(i_cal_property_get_dtstart(start_prop.get()));
  const bool date = i_cal_time_is_date(first.get());
  if (!date && !i_cal_time_is_utc(first.get())) {
    if (ICalParameter* p = i_cal_property_get_first_parameter(start_prop.get(), I_CAL_TZID_PARAMETER)) {
      if (const char* id = i_cal_parameter_get_tzid(p)) out.tzid = id;
      g_object_unref(p);
    }
  }
  ICalTimezone* zone = zone_of(first.get(), start_prop.get(), zones, fallback, d);
  i_cal_time_set_timezone(first.get(), zone);
  const std::time_t length = length_of(ic, i_cal_time_as_timet_with_zone(first.get(), zone), date, zones, fallback, d);
  const std::time_t earliest = from - length - (zone == i_cal_timezone_get_utc_timezone() ? 0 : clock_change);
  gobj<ICalTime> last(i_cal_time_new_from_timet_with_zone(to, FALSE, i_cal_timezone_get_utc_timezone()));

  out.rest.reset(i_cal_component_clone(ic));
  std::size_t steps = 0;
  // Walks one rule from `since` to `until`, handing each step's time to `take`.
  const auto walk = [&](ICalPropertyKind kind, std::time_t since, ICalTime* until,
                        const std::function<fw::result<void>(ICalTime*, std::time_t)>& take) -> fw::result<void> {
    const bool exception = kind == I_CAL_EXRULE_PROPERTY;
    for (gobj<ICalProperty> p(i_cal_component_get_first_property(ic, kind)); p;
         p.reset(i_cal_component_get_next_property(ic, kind))) {
      gobj<ICalRecurrence> rule(exception ? i_cal_property_get_exrule(p.get()) : i_cal_property_get_rrule(p.get()));
      // An end date on a series of times ends after that day, as libecal reads it.
      if (gobj<ICalTime> end{i_cal_recurrence_get_until(rule.get())}; end && !i_cal_time_is_null_time(end.get())) {
        if (!i_cal_time_is_utc(end.get())) i_cal_time_set_timezone(end.get(), zone);
        if (i_cal_time_is_date(end.get()) && !date) {
          i_cal_time_adjust(end.get(), 1, 0, 0, 0);
          i_cal_time_set_is_date(end.get(), FALSE);
          i_cal_time_set_time(end.get(), 0, 0, 0);
        }
        i_cal_recurrence_set_until(rule.get(), end.get());
      }
      gobj<ICalRecurIterator> it(skip_to(rule.get(), first.get(), since, zone));
      if (!it) continue;
      gobj<ICalTime> prev;
      for (gobj<ICalTime> next(i_cal_recur_iterator_next(it.get()));
           next && !i_cal_time_is_null_time(next.get()) && i_cal_time_compare(next.get(), until) <= 0;
           next.reset(i_cal_recur_iterator_next(it.get()))) {
        if (prev && i_cal_time_compare(next.get(), prev.get()) == 0) break;
        if (++steps > max_steps) return too_often(name, ic);
        if (steps % 1024 == 0 && g_cancellable_is_cancelled(d.get())) return d.fail(nullptr);
        const std::time_t at = i_cal_time_as_timet_with_zone(next.get(), zone);
        if (at >= since)
          if (auto r = take(next.get(), at); !r) return r;
        prev = std::move(next);
      }
    }
    return {};
  };

  // The repeat dates first; then the exception rules, walked only over the span where they can
  // take something out (the dates found and the first start, or the whole window for a series with
  // dates of its own), so an exception rule outliving its series costs nothing. Only the dates
  // that remain count against the instances left; the step cap bounds the walk before that.
  std::time_t low = to, high = earliest - 1;
  const auto span = [&](std::time_t at) {
    low = std::min(low, at);
    high = std::max(high, at);
  };
  auto repeats = walk(I_CAL_RRULE_PROPERTY, earliest, last.get(), [&](ICalTime* t, std::time_t at) -> fw::result<void> {
    out.dates.emplace_back(i_cal_time_clone(t));
    span(at);
    return {};
  });
  if (!repeats) return repeats.error();
  if (const std::time_t start = i_cal_time_as_timet_with_zone(first.get(), zone); start >= earliest && start <= to)
    span(start);
  if (e_cal_util_component_has_property(ic, I_CAL_RDATE_PROPERTY)) {
    span(earliest);
    span(to);
  }
  if (low <= high) {
    gobj<ICalTime> until(i_cal_time_new_from_timet_with_zone(high, FALSE, i_cal_timezone_get_utc_timezone()));
    auto exceptions = walk(I_CAL_EXRULE_PROPERTY, low, until.get(), [&](ICalTime*, std::time_t at) -> fw::result<void> {
      out.excluded.insert(at);
      return {};
    });
    if (!exceptions) return exceptions.error();
    std::erase_if(out.dates, [&](const gobj<ICalTime>& t) {
      return out.excluded.count(i_cal_time_as_timet_with_zone(t.get(), zone)) > 0;
    });
  }
  const auto inside = std::count_if(out.dates.begin(), out.dates.end(), [&](const gobj<ICalTime>& t) {
    const std::time_t at = i_cal_time_as_timet_with_zone(t.get(), zone);
    return at < to && at + length > from;
  });
  if (static_cast<std::size_t>(inside) > left) return too_many(name);
  for (const ICalPropertyKind kind : {I_CAL_RRULE_PROPERTY, I_CAL_EXRULE_PROPERTY}) {
    while (ICalProperty* p = i_cal_component_get_first_property(out.rest.get(), kind)) {
      i_cal_component_remove_property(out.rest.get(), p);
      g_object_unref(p);
    }
  }
  return std::optional<walked_series>(std::move(out));
}

// The instances of one entry of a calendar in the window, into `st`.
fw::result<void> expand_entry(ICalComponent* ic, const zone_lookup& zones, expand_state& st, const std::string& name,
                              const deadline& d) {
  auto walked = walk_rules(ic, zones, st.zone, st.from, st.to, *st.left, name, d);
  if (!walked) return walked.error();
  ICalTimezone* utc = i_cal_timezone_get_utc_timezone();
  gobj<ICalTime> window_start(i_cal_time_new_from_timet_with_zone(st.from, FALSE, utc));
  gobj<ICalTime> window_end(i_cal_time_new_from_timet_with_zone(st.to, FALSE, utc));
  const auto expand = [&](ICalComponent* series) -> fw::result<void> {
    GError* raw = nullptr;
    if (e_cal_recur_generate_instances_sync(series, window_start.get(), window_end.get(), take_instance, &st,
                                            zones.find, zones.data, st.zone, d.get(), &raw))
      return {};
    gerror err(raw);
    if (st.over) return too_many(name);
    return d.fail(err.get(), "Couldn't read the calendar " + name + ": ");
  };
  if (!*walked) return expand(ic);
  // libecal files a series' instances by day and compares each with the rest of its day, so a
  // series that repeats every second goes to it a batch of dates at a time. The series' start
  // and own dates come back with each batch, and count once.
  walked_series& w = **walked;
  st.excluded = std::move(w.excluded);
  for (std::size_t at = 0; at == 0 || at < w.dates.size(); at += batch) {
    gobj<ICalComponent> part(i_cal_component_clone(w.rest.get()));
    for (std::size_t i = at; i < std::min(at + batch, w.dates.size()); ++i)
      add_date(part.get(), w.dates[i].get(), w.tzid);
    if (auto r = expand(part.get()); !r) return r;
  }
  return {};
}

bool counts_as_busy(ICalComponent* ic) {
  if (i_cal_component_get_status(ic) == I_CAL_STATUS_CANCELLED) return false;
  ICalProperty* transp = i_cal_component_get_first_property(ic, I_CAL_TRANSP_PROPERTY);
  if (!transp) return true;
  const bool opaque = i_cal_property_get_transp(transp) != I_CAL_TRANSP_TRANSPARENT &&
                      i_cal_property_get_transp(transp) != I_CAL_TRANSP_TRANSPARENTNOCONFLICT;
  g_object_unref(transp);
  return opaque;
}

// EDS refreshes a remote calendar in the background and keeps serving its cache when that fails.
// A client hears of the failure two ways: the source's connection status, which the backend sets
// before it answers the refresh (so a fresh ask of the registry after the read sees it), and the
// CredentialsRequired signal with the error text, which the backend sends from another thread
// and so may come after the read.
class refresh_watch {
 public:
  refresh_watch(ESource* source, const deadline& d)
      : ctx_(g_main_context_new()),
        // Only a backend that connects to a server keeps the status; a weather or other local
        // feed leaves it at "disconnected".
        on_server_(e_source_has_extension(source, E_SOURCE_EXTENSION_AUTHENTICATION) ||
                   e_source_has_extension(source, E_SOURCE_EXTENSION_WEBDAV_BACKEND)) {
    GError* raw = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, d.get(), &raw);
    gerror err(raw);
    if (!bus_) return;
    path_ = object_path(e_source_get_uid(source), d);
    if (path_.empty()) return;
    g_main_context_push_thread_default(ctx_);
    pushed_ = true;
    id_ = g_dbus_connection_signal_subscribe(bus_, nullptr, "org.gnome.evolution.dataserver.Source",
                                             "CredentialsRequired", path_.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                             &refresh_watch::on_signal, this, nullptr);
  }
  ~refresh_watch() {
    if (id_) g_dbus_connection_signal_unsubscribe(bus_, id_);
    if (pushed_) g_main_context_pop_thread_default(ctx_);
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    g_main_context_unref(ctx_);
    if (bus_) g_object_unref(bus_);
  }
  refresh_watch(const refresh_watch&) = delete;
  refresh_watch& operator=(const refresh_watch&) = delete;

  // Whether it is listening; a read that can't hear a failure mustn't pass for fresh.
  bool listening() const { return id_ != 0; }

  // Why the refresh failed, or empty when it reached the server. Asked once the read is back.
  std::optional<std::string> failure(const deadline& d) {
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    if (failed_ || !on_server_) return failed_;
    const std::string status = connection_status(d);
    if (status == "connected") return std::nullopt;
    // Not connected: the reason is on its way; wait a little for it, not for the answer.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!failed_ && !g_cancellable_is_cancelled(d.get()) && std::chrono::steady_clock::now() < until) {
      if (!g_main_context_iteration(ctx_, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (failed_) return failed_;
    return status == "ssl-failed" ? "the server's certificate wasn't accepted" : "the server didn't accept the connection";
  }

 private:
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        gpointer self) {
    const gchar* reason = "";
    const gchar* message = "";
    if (g_variant_is_of_type(params, G_VARIANT_TYPE("(sssss)")))
      g_variant_get(params, "(&s&s&s&s&s)", &reason, nullptr, nullptr, nullptr, &message);
    auto* w = static_cast<refresh_watch*>(self);
    if (g_strcmp0(reason, "unknown") == 0) return;
    w->failed_ = *message ? message : "the server didn't accept the connection";
  }

  // The registry's word, asked now, so it follows whatever the backend set before its last answer.
  std::string connection_status(const deadline& d) {
    GVariant* got = g_dbus_connection_call_sync(bus_, registry_name, path_.c_str(), "org.freedesktop.DBus.Properties",
                                                "Get", g_variant_new("(ss)", "org.gnome.evolution.dataserver.Source",
                                                                     "ConnectionStatus"),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, d.get(), nullptr);
    if (!got) return {};
    GVariant* value = nullptr;
    g_variant_get(got, "(v)", &value);
    std::string status = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : "";
    g_variant_unref(value);
    g_variant_unref(got);
    return status;
  }

  // The registry's object for the source with this uid.
  std::string object_path(const char* uid, const deadline& d) {
    GVariant* all = g_dbus_connection_call_sync(
        bus_, registry_name, "/org/gnome/evolution/dataserver/SourceManager", "org.freedesktop.DBus.ObjectManager",
        "GetManagedObjects", nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NONE, 5000, d.get(), nullptr);
    if (!all) return {};
    std::string found;
    GVariantIter* objects = nullptr;
    g_variant_get(all, "(a{oa{sa{sv}}})", &objects);
    const gchar* path = nullptr;
    GVariant* ifaces = nullptr;
    while (found.empty() && g_variant_iter_loop(objects, "{&o@a{sa{sv}}}", &path, &ifaces)) {
      GVariant* props = g_variant_lookup_value(ifaces, "org.gnome.evolution.dataserver.Source", G_VARIANT_TYPE("a{sv}"));
      if (!props) continue;
      const gchar* have = nullptr;
      if (g_variant_lookup(props, "UID", "&s", &have) && g_strcmp0(have, uid) == 0) found = path;
      g_variant_unref(props);
    }
    if (!found.empty()) g_variant_unref(ifaces);
    g_variant_iter_free(objects);
    g_variant_unref(all);
    return found;
  }

  GMainContext* ctx_;
  GDBusConnection* bus_ = nullptr;
  std::string path_;
  bool on_server_;
  guint id_ = 0;
  bool pushed_ = false;
  std::optional<std::string> failed_;
};

// The busy instances of a calendar's entries in [from, to): repeats expanded, a moved or
// cancelled instance of a series counted by its own entry only. Takes from the read's instances left.
fw::result<void> busy_entries(const std::vector<ICalComponent*>& entries, const zone_lookup& zones,
                              const std::string& name, std::time_t from, std::time_t to, const deadline& d,
                              std::vector<busy_interval>& out, std::size_t& left) {
  ICalTimezone* zone = e_cal_util_get_system_timezone();
  if (!zone) zone = i_cal_timezone_get_utc_timezone();
  // Starts of series instances that have an entry of their own, by series uid.
  std::map<std::string, std::set<std::time_t>> moved;
  for (ICalComponent* ic : entries) {
    if (!e_cal_util_component_is_instance(ic)) continue;
    ICalTime* rid = i_cal_component_get_recurrenceid(ic);
    if (rid) {
      moved[i_cal_component_get_uid(ic)].insert(instant_of(rid, zone));
      g_object_unref(rid);
    }
  }
  for (ICalComponent* ic : entries) {
    if (!counts_as_busy(ic)) continue;
    const bool instance = e_cal_util_component_is_instance(ic);
    const auto series = moved.find(i_cal_component_get_uid(ic));
    expand_state st{from, to, zone, !instance && series != moved.end() ? &series->second : nullptr, &out, &left};
    if (auto r = expand_entry(ic, zones, st, name, d); !r) return r;
  }
  return {};
}

// The busy instances of one calendar in [from, to), as busy_entries reads them, once the calendar
// is fresh.
fw::result<void> read_busy(ECalClient* client, const std::string& name, std::time_t from, std::time_t to,
                           const deadline& d, std::vector<busy_interval>& out, std::size_t& left) {
  GError* raw = nullptr;
  std::optional<refresh_watch> watch;
  if (e_client_check_refresh_supported(E_CLIENT(client))) {
    watch.emplace(e_client_get_source(E_CLIENT(client)), d);
    if (!watch->listening()) {
      if (g_cancellable_is_cancelled(d.get())) return d.fail(nullptr);
      return fw::fail("Couldn't refresh the calendar " + name + ": the calendar service doesn't know it.");
    }
    // The backend runs the refresh ahead of any later call, so the read below sees its result.
    if (!e_client_refresh_sync(E_CLIENT(client), d.get(), &raw)) {
      gerror err(raw);
      return d.fail(err.get(), "Couldn't refresh the calendar " + name + ": ");
    }
  }
  // Repeating series whatever their dates, the rest by the window: to tell whether a series
  // reaches the window, the calendar service would walk it from its first start.
  const std::string sexp = "(or (has-recurrences?) (occur-in-time-range? (make-time \"" + make_time(from) +
                           "\") (make-time \"" + make_time(to) + "\")))";
  GSList* comps = nullptr;
  if (!e_cal_client_get_object_list_as_comps_sync(client, sexp.c_str(), &comps, d.get(), &raw)) {
    gerror err(raw);
    return d.fail(err.get(), "Couldn't read the calendar " + name + ": ");
  }
  std::unique_ptr<GSList, void (*)(GSList*)> hold(comps, [](GSList* l) { g_slist_free_full(l, g_object_unref); });
  if (watch) {
    if (const auto why = watch->failure(d)) {
      if (g_cancellable_is_cancelled(d.get())) return d.fail(nullptr);
      return fw::fail("Couldn't refresh the calendar " + name + ": " + *why);
    }
  }

  std::vector<ICalComponent*> entries;
  for (GSList* l = comps; l; l = l->next)
    entries.push_back(e_cal_component_get_icalcomponent(E_CAL_COMPONENT(l->data)));
  return busy_entries(entries, {e_cal_client_tzlookup_cb, client}, name, from, to, d, out, left);
}

// The answer of a busy read: its instances in order, as the front end reads them.
ojson busy_answer(std::vector<busy_interval>& found) {
  std::sort(found.begin(), found.end(),
            [](const busy_interval& a, const busy_interval& b) { return std::tie(a.start, a.end) < std::tie(b.start, b.end); });
  ojson out = ojson::array();
  for (const auto& b : found) out.push_back(ojson{{"start", iso_text(b.start)}, {"end", iso_text(b.end)}, {"allDay", b.all_day}});
  return out;
}

fw::result<ojson> busy(const sources& all, const json& args, const deadline& d) {
  const auto from = parse_instant(args.value("from", json()));
  const auto to = parse_instant(args.value("to", json()));
  if (!from || !to) return fw::fail("The busy window needs from and to as ISO times.");
  const auto names = args.find("calendars");
  if (names == args.end() || !names->is_array()) return fw::fail("The busy window needs a list of calendars.");
  std::vector<busy_interval> found;
  std::size_t left = max_instances;
  std::set<std::string> done;
  for (const auto& n : *names) {
    if (!n.is_string() || !done.insert(n.get<std::string>()).second) continue;
    const std::string name = n.get<std::string>();
    // A calendar that is gone would make its taken hours look free.
    const auto named = all.named(name);
    if (named.empty()) return no_calendar(name);
    for (ESource* s : named) {
      auto client = connect(s, d);
      if (!client) return client.error();
      if (auto r = read_busy(client->get(), name, *from, *to, d, found, left); !r) return r.error();
    }
  }
  return busy_answer(found);
}

fw::result<ojson> add(const sources& all, const json& args, const deadline& d) {
  const std::string name = text_arg(args, "calendar");
  const auto start = parse_instant(args.value("start", json()));
  const auto end = parse_instant(args.value("end", json()));
  if (!start || !end) return fw::fail("A new event needs start and end as ISO times.");
  if (*end < *start) return fw::fail("A new event can't end before it starts.");
  const auto named = all.named(name);
  if (named.empty()) return no_calendar(name);
  auto client = connect(named.front(), d);
  if (!client) return client.error();

  // Times go in as UTC instants: no zone of the calendar's can shift them.
  ICalTimezone* utc = i_cal_timezone_get_utc_timezone();
  gobj<ICalComponent> ev(i_cal_component_new_vevent());
  gchar* uid = e_util_generate_uid();
  i_cal_component_set_uid(ev.get(), uid);
  g_free(uid);
  const auto set_time = [&](std::time_t t, void (*setter)(ICalComponent*, ICalTime*)) {
    gobj<ICalTime> it(i_cal_time_new_from_timet_with_zone(t, FALSE, utc));
    setter(ev.get(), it.get());
  };
  set_time(std::time(nullptr), i_cal_component_set_dtstamp);
  set_time(*start, i_cal_component_set_dtstart);
  set_time(*end, i_cal_component_set_dtend);
  i_cal_component_set_summary(ev.get(), text_arg(args, "title").c_str());
  if (const auto where = text_arg(args, "location"); !where.empty()) i_cal_component_set_location(ev.get(), where.c_str());
  if (const auto notes = text_arg(args, "notes"); !notes.empty()) i_cal_component_set_description(ev.get(), notes.c_str());

  GError* raw = nullptr;
  gchar* made = nullptr;
  if (!e_cal_client_create_object_sync(client->get(), ev.get(), E_CAL_OPERATION_FLAG_NONE, &made, d.get(), &raw)) {
    gerror err(raw);
    return d.fail(err.get(), "Couldn't add the event to " + name + ": ");
  }
  ojson out{{"id", made ? made : ""}};
  g_free(made);
  return out;
}

fw::result<ojson> remove(const sources& all, const json& args, const deadline& d) {
  const std::string name = text_arg(args, "calendar");
  const std::string id = text_arg(args, "id");
  const auto named = all.named(name);
  if (named.empty()) return no_calendar(name);
  auto client = connect(named.front(), d);
  if (!client) return client.error();
  if (id.empty()) return ojson{{"removed", 0}};
  GError* raw = nullptr;
  GSList* comps = nullptr;
  if (!e_cal_client_get_objects_for_uid_sync(client->get(), id.c_str(), &comps, d.get(), &raw)) {
    gerror err(raw);
    if (g_error_matches(err.get(), E_CAL_CLIENT_ERROR, E_CAL_CLIENT_ERROR_OBJECT_NOT_FOUND) ||
        g_error_matches(err.get(), E_CLIENT_ERROR, E_CLIENT_ERROR_NOT_SUPPORTED))
      return ojson{{"removed", 0}};
    return d.fail(err.get(), "Couldn't read the calendar " + name + ": ");
  }
  g_slist_free_full(comps, g_object_unref);
  if (!e_cal_client_remove_object_sync(client->get(), id.c_str(), nullptr, E_CAL_OBJ_MOD_ALL, E_CAL_OPERATION_FLAG_NONE,
                                       d.get(), &raw)) {
    gerror err(raw);
    if (g_error_matches(err.get(), E_CAL_CLIENT_ERROR, E_CAL_CLIENT_ERROR_OBJECT_NOT_FOUND)) return ojson{{"removed", 0}};
    return d.fail(err.get(), "Couldn't remove the event from " + name + ": ");
  }
  return ojson{{"removed", 1}};
}

}  // namespace

fw::result<ojson> apple_calendar(const json& args) {
  const std::string action = args.is_object() ? text_arg(args, "action") : std::string();
  if (action != "list" && action != "busy" && action != "add" && action != "remove") return fw::fail("Unknown action");

  deadline d;
  if (!registry_on_bus(d)) {
    if (g_cancellable_is_cancelled(d.get())) return d.fail(nullptr);
    return fw::fail(no_calendar_service_text);
  }
  GError* raw = nullptr;
  gobj<ESourceRegistry> registry(e_source_registry_new_sync(d.get(), &raw));
  gerror err(raw);
  if (!registry) {
    if (g_cancellable_is_cancelled(d.get())) return d.fail(err.get());
    return fw::fail(no_calendar_service_text);
  }
  const sources all(registry.get());
  if (action == "list") return list(all, d);
  if (action == "busy") return busy(all, args, d);
  if (action == "add") return add(all, args, d);
  return remove(all, args, d);
}

fw::result<ojson> busy_in_text(const std::string& ics, const std::string& name, const std::string& from,
                               const std::string& to) {
  const auto start = parse_instant(from);
  const auto end = parse_instant(to);
  if (!start || !end) return fw::fail("The busy window needs from and to as ISO times.");
  gobj<ICalComponent> calendar(i_cal_component_new_from_string(ics.c_str()));
  if (!calendar) return fw::fail("Couldn't read the calendar " + name + ": it isn't iCalendar.");
  std::vector<gobj<ICalComponent>> held;
  std::vector<ICalComponent*> entries;
  for (ICalComponent* e = i_cal_component_get_first_component(calendar.get(), I_CAL_VEVENT_COMPONENT); e;
       e = i_cal_component_get_next_component(calendar.get(), I_CAL_VEVENT_COMPONENT)) {
    held.emplace_back(e);
    entries.push_back(e);
  }
  std::unique_ptr<ECalClientTzlookupICalCompData, void (*)(ECalClientTzlookupICalCompData*)> zones(
      e_cal_client_tzlookup_icalcomp_data_new(calendar.get()), e_cal_client_tzlookup_icalcomp_data_free);
  deadline d;
  std::vector<busy_interval> found;
  std::size_t left = max_instances;
  const zone_lookup lookup{e_cal_client_tzlookup_icalcomp_cb, zones.get()};
  if (auto r = busy_entries(entries, lookup, name, *start, *end, d, found, left); !r) return r.error();
  return busy_answer(found);
}

}  // namespace vistrel::studio

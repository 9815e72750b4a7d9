"""The VEVENTs Python's icalendar reads in each .ics file of a folder, for the feed reader's tests.

Prints one JSON object: each file's name to {"events": [{"summary", "start"}, ...]}, or to
{"error": text} when icalendar refuses the file whole. summary is the text (null when absent);
start is DTSTART on its own wall clock, "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM" (a UTC time in UTC),
null when absent or unreadable. "version" holds icalendar's.
Usage: ics_events.py FOLDER
"""

import datetime
import json
import os
import sys

import icalendar
from icalendar import Calendar


def wall(value):
    if isinstance(value, datetime.datetime):
        return value.strftime('%Y-%m-%dT%H:%M')
    if isinstance(value, datetime.date):
        return value.strftime('%Y-%m-%d')
    return None


def start_of(event):
    if 'DTSTART' not in event:
        return None
    try:
        return wall(event.decoded('DTSTART'))
    except Exception:
        return None


def read(path):
    with open(path, 'rb') as f:
        data = f.read()
    try:
        calendars = Calendar.from_ical(data, multiple=True)
    except Exception as e:
        return {'error': f'{type(e).__name__}: {e}'}
    events = []
    for calendar in calendars:
        for event in calendar.walk('VEVENT'):
            summary = event.get('SUMMARY')
            events.append({'summary': None if summary is None else str(summary), 'start': start_of(event)})
    return {'events': events}


folder = sys.argv[1]
files = {name: read(os.path.join(folder, name)) for name in sorted(os.listdir(folder)) if name.endswith('.ics')}
print(json.dumps({'version': icalendar.__version__, 'files': files}))

<?php
// VISTREL client inbox: signatures, bookings and gallery favorites, for the app to collect.
header('Content-Type: application/json');
header('Cache-Control: no-store');
header('X-Robots-Tag: noindex');
// The inquiry form embedded in another site posts here cross-origin; without this the browser
// hides the answer and the form shows a post that was logged as failed.
header('Access-Control-Allow-Origin: *');

const MAX_INPUT = 60000;
// What a page may post of each kind: the counter it counts on (inquiries and bookings share one),
// posts per address an hour, the most bytes its line takes in the log, and whether the
// photographer can't lose it. Those kept may fill the log to its end, within each address's day
// (logger.php); the rest stop short of it, so a flood of them never takes the room of a
// signature, a booking, an inquiry or a brief.
const KINDS = [
  'sign' => ['sign', 10, 16000, true],
  'book' => ['ask', 10, 16000, true],
  'inquire' => ['ask', 10, 16000, true],
  'brief' => ['brief', 10, 60000, true],
  'view' => ['view', 120, 1024, false],
  'fav' => ['fav', 600, 1024, false],
];
// Any other kind, which no page posts.
const OTHER_KIND = ['other', 30, 1024, false];
// What the inquiry form posts as its page's name; it lives in this folder of the site.
const INQUIRY = ['inquiry', 'inquire'];

// The studio log, the counters, the visitor's address and the answer, shared with w.php.
const LOG_NAME = 'studio';
require __DIR__ . '/logger.php';

// Whether the page a post names is up on the site, by the name it posts: a booking page, a
// project's brief, a proposal's or a gallery's page in its project's folder, or the inquiry
// form. A made-up name takes no room, and a page taken down takes no more posts.
function vl_page_up($s) {
  $base = dirname(__DIR__);
  if ($s === INQUIRY[0]) return is_file("$base/" . INQUIRY[1] . '/index.html');
  if (is_file("$base/book/$s/index.html") || is_file("$base/$s/brief/index.html")) return true;
  // The name holds no pattern characters; the site's own path might.
  $projects = addcslashes($base, '\\*?[') . '/*';
  return (bool) glob("$projects/[pg]-$s/index.html", GLOB_NOSORT);
}

$method = $_SERVER['REQUEST_METHOD'] ?? '';
if ($method === 'OPTIONS') {
  header('Access-Control-Allow-Methods: POST');
  header('Access-Control-Allow-Headers: Content-Type');
  header('Access-Control-Max-Age: 86400');
  http_response_code(204);
  exit;
}
if ($method !== 'POST') {
  header('Allow: POST, OPTIONS');
  vl_answer(405, false);
}

// Pages post text/plain (some hosts' bot shields challenge JSON posts); a form post carries the
// same text in "payload".
$raw = isset($_POST['payload']) && is_string($_POST['payload'])
  ? substr($_POST['payload'], 0, MAX_INPUT)
  : (string) file_get_contents('php://input', false, null, 0, MAX_INPUT);

$data = json_decode($raw, true, 512, JSON_INVALID_UTF8_SUBSTITUTE);
if (!is_array($data)) vl_answer(400, false);
$s = $data['s'] ?? '';
$k = $data['k'] ?? '';
$website = $data['website'] ?? '';
// \z, not $: "$" also matches before a final line feed.
if (!is_string($s) || !preg_match('/^[a-zA-Z0-9_-]{4,64}\z/', $s)) vl_answer(400, false);
if (!is_string($k) || !preg_match('/^[a-z]{2,16}\z/', $k)) vl_answer(400, false);
// A hidden field that only bots fill in.
if (!is_string($website) || $website !== '') vl_answer(400, false);

if (!vl_page_up($s)) vl_answer(404, false);

list($counter, $posts, $bytes, $keep) = KINDS[$k] ?? OTHER_KIND;
$counted = isset(KINDS[$k]) ? $k : 'other';

$ip = vl_ip();
$line = vl_line([
  'at' => gmdate('c'),
  's' => $s,
  'k' => $k,
  'd' => isset($data['d']) && is_array($data['d']) ? $data['d'] : [],
  'ip' => $ip,
  'ua' => strtr(vl_text($_SERVER['HTTP_USER_AGENT'] ?? '', 300), "\r\n\t", '   '),
]);
// Data that can't be written back as JSON (a number too large for it).
if ($line === false) vl_answer(500, false);
$size = vl_logged($line);
if ($size > $bytes) vl_refuse($counted, 413);
$status = vl_limited($ip, $counter, $posts, $keep ? $size : 0, function () use ($line, $keep) {
  return vl_append($line, $keep ? LOG_CAP : LOG_ROOM);
});
if ($status === 429 || $status === 503) vl_refuse($counted, $status);
vl_answer($status, $status === 200);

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
// posts per address an hour, the most bytes a post carries, and whether the photographer can't
// lose it. Those kept may fill the log to its end; the rest stop short of it, so a flood of them
// never takes the room of a signature, a booking, an inquiry or a brief.
const KINDS = [
  'sign' => ['sign', 10, 16000, true],
  'book' => ['ask', 10, 16000, true],
  'inquire' => ['ask', 10, 16000, true],
  'brief' => ['brief', 10, MAX_INPUT, true],
  'view' => ['view', 120, 512, false],
  'fav' => ['fav', 600, 1024, false],
];
// Any other kind, which no page posts.
const OTHER_KIND = ['other', 30, 512, false];

// The studio log, the counters, the visitor's address and the answer, shared with w.php.
const LOG_NAME = 'studio';
require __DIR__ . '/logger.php';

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

list($counter, $posts, $bytes, $keep) = KINDS[$k] ?? OTHER_KIND;
$counted = isset(KINDS[$k]) ? $k : 'other';
if (strlen($raw) > $bytes) vl_refuse($counted, 413);

$ip = vl_ip();
$entry = [
  'at' => gmdate('c'),
  's' => $s,
  'k' => $k,
  'd' => isset($data['d']) && is_array($data['d']) ? $data['d'] : [],
  'ip' => $ip,
  'ua' => strtr(vl_text($_SERVER['HTTP_USER_AGENT'] ?? '', 300), "\r\n\t", '   '),
];
$status = vl_limited($ip, $counter, $posts, function () use ($entry, $keep) {
  return vl_append($entry, $keep ? LOG_CAP : LOG_ROOM);
});
if ($status === 429 || $status === 503) vl_refuse($counted, $status);
vl_answer($status, $status === 200);

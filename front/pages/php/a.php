<?php
// VISTREL questionnaire inbox. Saves answers for the app to collect over SFTP.
header('Content-Type: application/json');
header('Cache-Control: no-store');
header('X-Robots-Tag: noindex');

const MAX_INPUT = 60000;
// A lead sends a brief once a visit: an address may post this many an hour, each taking this
// many bytes of the log at most, and a day's bytes as logger.php allows, so a flood from one
// address takes little of the log and leaves room for every other.
const BRIEF_POSTS = 10;
const BRIEF_BYTES = 32000;
// What the hosting check posts: answered with whether a brief could be logged now, and neither
// logged, limited nor counted, however often the photographer runs the check.
const CHECK_SLUG = '_vistrel-test';
// Past this size the log takes no more lines until the app has read it and removed it.
const ANSWERS_CAP = 10000000;
// The kind that posts turned away are counted as, which the app names as briefs from leads.
const REFUSED_KIND = 'lead';

// The answers log, the counters, the count of posts turned away, the visitor's address and the
// answer, as the client inbox keeps them.
const LOG_NAME = 'answers';
require __DIR__ . '/logger.php';

if (($_SERVER['REQUEST_METHOD'] ?? '') !== 'POST') {
  header('Allow: POST');
  vl_answer(405, false);
}

// The brief page posts text/plain (some hosts' bot shields challenge JSON posts); a form post
// carries the same text in "payload".
$raw = isset($_POST['payload']) && is_string($_POST['payload'])
  ? substr($_POST['payload'], 0, MAX_INPUT)
  : (string) file_get_contents('php://input', false, null, 0, MAX_INPUT);

$data = json_decode($raw, true);
if (!is_array($data)) vl_answer(400, false);
$s = $data['s'] ?? '';
$website = $data['website'] ?? '';
// \z, not $: "$" also matches before a final line feed.
if (!is_string($s) || !preg_match('/^[a-zA-Z0-9_-]{4,64}\z/', $s)) vl_answer(400, false);
if (!is_string($website) || $website !== '') vl_answer(400, false);
if ($s === CHECK_SLUG) {
  $exists = is_file(LOG_FILE);
  // Named in the answer, so the check tells these apart from a host's own refusal.
  $problem = !is_writable($exists ? LOG_FILE : __DIR__) ? 'unwritable' : ($exists && filesize(LOG_FILE) > ANSWERS_CAP ? 'full' : '');
  if ($problem === '') vl_answer(200, true);
  http_response_code($problem === 'full' ? 503 : 500);
  echo json_encode(['ok' => false, 'log' => $problem]);
  exit;
}
// A brief is posted from the lead's brief page beside this folder: a made-up slug takes no room,
// and a lead's page taken down takes no more briefs.
if (!is_file(dirname(__DIR__) . "/$s/brief/index.html")) vl_answer(404, false);

$a = isset($data['a']) && is_array($data['a']) ? $data['a'] : [];
$line = vl_line(['at' => gmdate('c'), 's' => $s, 'a' => $a]);
// Answers that can't be written back as JSON (a number too large for it) are no brief.
if ($line === false) vl_answer(400, false);
$size = vl_logged($line);
if ($size > BRIEF_BYTES) vl_refuse(REFUSED_KIND, 413);
$status = vl_limited(vl_ip(), 'brief', BRIEF_POSTS, $size, function () use ($line) {
  return vl_append($line, ANSWERS_CAP);
});
if ($status === 429 || $status === 503) vl_refuse(REFUSED_KIND, $status);
vl_answer($status, $status === 200);

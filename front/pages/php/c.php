<?php
// VISTREL client inbox: signatures, bookings and gallery favorites, for the app to collect.
header('Content-Type: application/json');
header('Cache-Control: no-store');
header('X-Robots-Tag: noindex');
// The inquiry form embedded in another site posts here cross-origin; without this the browser
// hides the answer and the form shows a post that was logged as failed.
header('Access-Control-Allow-Origin: *');

const MAX_INPUT = 60000;
// Kinds that send the visitor mail or book time: at most this many per address an hour.
const LIMITED_KINDS = ['inquire', 'book'];
const LIMIT_POSTS = 10;
const LIMIT_WINDOW = 3600;
// Addresses the counters remember at most; the quietest are forgotten first.
const LIMIT_KEYS = 5000;
const RATE_FILE = __DIR__ . '/studio.rate.php';
// The counters' file, like the log, stops PHP in its first line.
const RATE_HEAD = "<?php exit; ?>\n";

// The studio log, the visitor's address and the answer, shared with w.php.
require __DIR__ . '/logger.php';

// The counters' key: the address, or its /64 for IPv6, which one visitor usually holds whole.
function vl_rate_key($ip) {
  $bin = vl_packed($ip);
  if ($bin === false) return $ip;
  return strlen($bin) === 16 ? bin2hex(substr($bin, 0, 8)) . '/64' : inet_ntop($bin);
}

// Runs $post (which answers a status) unless the address has used up its posts of the last hour;
// a post counts only when it was logged. The counters' own lock keeps two posts from one address
// from both taking the last place.
function vl_limited($ip, $post) {
  $f = @fopen(RATE_FILE, 'c+b');
  if (!$f) return 500;
  if (!flock($f, LOCK_EX)) {
    fclose($f);
    return 500;
  }
  $now = time();
  $map = json_decode(substr((string) stream_get_contents($f), strlen(RATE_HEAD)), true);
  $kept = [];
  foreach (is_array($map) ? $map : [] as $key => $times) {
    $times = is_array($times) ? array_values(array_filter($times, function ($t) use ($now) {
      return is_int($t) && $t > $now - LIMIT_WINDOW && $t <= $now;
    })) : [];
    if ($times) $kept[(string) $key] = $times;
  }
  $key = vl_rate_key($ip);
  $times = $kept[$key] ?? [];
  if (count($times) >= LIMIT_POSTS) {
    $status = 429;
    header('Retry-After: ' . max(1, min($times) + LIMIT_WINDOW - $now));
  } else {
    $status = $post();
    if ($status === 200) {
      // Moved to the end, so the first keys are always the quietest.
      unset($kept[$key]);
      $times[] = $now;
      $kept[$key] = $times;
    }
  }
  if (count($kept) > LIMIT_KEYS) $kept = array_slice($kept, -LIMIT_KEYS, null, true);
  $text = RATE_HEAD . json_encode((object) $kept, JSON_FLAGS) . "\n";
  ftruncate($f, 0);
  rewind($f);
  fwrite($f, $text);
  fflush($f);
  flock($f, LOCK_UN);
  fclose($f);
  return $status;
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

$ip = vl_ip();
$entry = [
  'at' => gmdate('c'),
  's' => $s,
  'k' => $k,
  'd' => isset($data['d']) && is_array($data['d']) ? $data['d'] : [],
  'ip' => $ip,
  'ua' => strtr(vl_text($_SERVER['HTTP_USER_AGENT'] ?? '', 300), "\r\n\t", '   '),
];
$post = function () use ($entry) {
  return vl_append($entry);
};
$status = in_array($k, LIMITED_KINDS, true) ? vl_limited($ip, $post) : $post();
vl_answer($status, $status === 200);

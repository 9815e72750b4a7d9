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

// ---- The same in c.php and w.php (each is uploaded on its own) ----

// The log is a PHP file that exits at once, so a web request for it shows nothing even where
// .htaccess is not read. Its lines are ASCII JSON without "<", so byte offsets hold and nothing
// in them can open PHP code.
const LOG_FILE = __DIR__ . '/studio.log.php';
// Its first line also names its generation, random for each new log: an offset the app kept into
// an earlier log means nothing in this one. Logs begun by earlier scripts have none.
const LOG_HEAD = "<?php exit; /* %s */ ?>\n";
const LOG_GEN = '/^<\?php exit; \/\* ([0-9a-f]{12}) \*\/ \?>\n\z/';
// Past this size the log takes no more lines until the app has read it and removed it.
const LOG_CAP = 20000000;
const JSON_FLAGS = JSON_HEX_TAG | JSON_UNESCAPED_SLASHES | JSON_INVALID_UTF8_SUBSTITUTE;

// Cloudflare's published ranges: only a request from one of them carries a visitor address that
// can be believed.
const CLOUDFLARE_RANGES = [
  '173.245.48.0/20', '103.21.244.0/22', '103.22.200.0/22', '103.31.4.0/22', '141.101.64.0/18',
  '108.162.192.0/18', '190.93.240.0/20', '188.114.96.0/20', '197.234.240.0/22', '198.41.128.0/17',
  '162.158.0.0/15', '104.16.0.0/13', '104.24.0.0/14', '172.64.0.0/13', '131.0.72.0/22',
  '2400:cb00::/32', '2606:4700::/32', '2803:f800::/32', '2405:b500::/32', '2405:8100::/32',
  '2a06:98c0::/29', '2c0f:f248::/32',
];

function vl_answer($status, $ok) {
  http_response_code($status);
  echo $ok ? '{"ok":true}' : '{"ok":false}';
  exit;
}

// The first $max characters of a text; bytes that are not UTF-8 become U+FFFD first, so the cut
// never splits a character (mbstring is not on every host).
function vl_text($v, $max) {
  if (is_bool($v)) $v = $v ? 'true' : 'false';
  if (!is_string($v) && !is_int($v) && !is_float($v)) return '';
  $v = json_decode(json_encode((string) $v, JSON_INVALID_UTF8_SUBSTITUTE));
  return is_string($v) && preg_match('/^.{0,' . $max . '}/su', $v, $m) ? $m[0] : '';
}

// The packed address, IPv4 addresses written in IPv6 as their four bytes.
function vl_packed($ip) {
  $bin = is_string($ip) ? @inet_pton($ip) : false;
  if ($bin === false) return false;
  if (strlen($bin) === 16 && substr($bin, 0, 12) === str_repeat("\0", 10) . "\xff\xff") return substr($bin, 12);
  return $bin;
}

function vl_in_ranges($bin, $ranges) {
  foreach ($ranges as $range) {
    list($net, $bits) = explode('/', $range);
    $net = inet_pton($net);
    if (strlen($net) !== strlen($bin)) continue;
    $bits = (int) $bits;
    $whole = intdiv($bits, 8);
    if (substr($bin, 0, $whole) !== substr($net, 0, $whole)) continue;
    $mask = (0xff << (8 - $bits % 8)) & 0xff;
    if ($bits % 8 === 0 || (ord($bin[$whole]) & $mask) === (ord($net[$whole]) & $mask)) return true;
  }
  return false;
}

// The visitor's address: Cloudflare's header only when the request came from Cloudflare.
function vl_ip() {
  $remote = $_SERVER['REMOTE_ADDR'] ?? '';
  $bin = vl_packed($remote);
  $cf = $_SERVER['HTTP_CF_CONNECTING_IP'] ?? '';
  if ($bin !== false && vl_in_ranges($bin, CLOUDFLARE_RANGES) && vl_packed($cf) !== false) return vl_text($cf, 64);
  return vl_text($remote, 64);
}

// The generation the log's first line names; '' for a log an earlier script began.
function vl_generation($f) {
  rewind($f);
  $head = fgets($f, 64);
  return is_string($head) && preg_match(LOG_GEN, $head, $m) ? $m[1] : '';
}

// Appends one line under the lock and answers the status: the size is checked under the lock, so
// a full log never grows and the app can remove it once read without losing a line. The line ends
// with its id, the log's generation, a dot and a random part: the app handles each id once, on
// whichever computer reads it.
function vl_append($entry) {
  $line = json_encode($entry, JSON_FLAGS);
  if ($line === false) return 500;
  // Opened for reading too, for the first line; writes still go to the end.
  $f = @fopen(LOG_FILE, 'a+b');
  if (!$f) return 500;
  if (!flock($f, LOCK_EX)) {
    fclose($f);
    return 500;
  }
  $size = fstat($f)['size'];
  $status = 503;
  if ($size <= LOG_CAP) {
    try {
      $gen = $size === 0 ? bin2hex(random_bytes(6)) : vl_generation($f);
      $id = $gen . '.' . bin2hex(random_bytes(8));
      // The entry is an object: its text ends with "}".
      $text = ($size === 0 ? sprintf(LOG_HEAD, $gen) : '') . substr($line, 0, -1) . ',"id":"' . $id . "\"}\n";
      $status = fwrite($f, $text) === strlen($text) ? 200 : 500;
      if ($status !== 200) ftruncate($f, $size);
      fflush($f);
    } catch (Exception $e) {
      // No source of random bytes.
      $status = 500;
    }
  }
  flock($f, LOCK_UN);
  fclose($f);
  return $status;
}

// ---- End of the shared part ----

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

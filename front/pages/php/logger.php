<?php
// VISTREL: what the public inboxes share, required from beside them: their log, the counters of
// posts per address, the count of posts turned away, the visitor's address and the answer. Its
// files are named by LOG_NAME, which the script defines before requiring it: "studio" for c.php
// and w.php in the clients site, "answers" for a.php in the tracker folder.

// Requested on its own it is no script: it answers as a file that is not there, and writes nothing.
if (realpath($_SERVER['SCRIPT_FILENAME'] ?? '') === __FILE__) {
  http_response_code(404);
  exit;
}

// The log is a PHP file that exits at once, so a web request for it shows nothing even where
// .htaccess is not read. Its lines are ASCII JSON without "<", so byte offsets hold and nothing
// in them can open PHP code.
const LOG_FILE = __DIR__ . '/' . LOG_NAME . '.log.php';
// Its first line also names its generation, random for each new log: an offset the app kept into
// an earlier log means nothing in this one. Logs begun by earlier scripts have none.
const LOG_HEAD = "<?php exit; /* %s */ ?>\n";
const LOG_GEN = '/^<\?php exit; \/\* ([0-9a-f]{12}) \*\/ \?>\n\z/';
// The studio log's sizes. Past LOG_CAP it takes no more lines until the app has read it and
// removed it; a.php passes a smaller cap of its own.
const LOG_CAP = 20000000;
// Past this size it takes only what the photographer can't lose, until the app has read it to its
// end and said so in READ_FILE: the next post then begins a new log.
const LOG_ROOM = 15000000;
// Written by the app: {"gen", "end"}, the log it read and where it stopped.
const READ_FILE = __DIR__ . '/' . LOG_NAME . '.read.php';
// Posts turned away, by kind, for the app to tell the photographer: {kind: count}, never reset.
const REFUSED_FILE = __DIR__ . '/' . LOG_NAME . '.refused.php';
// The counters of posts per address, private like the log.
const RATE_FILE = __DIR__ . '/' . LOG_NAME . '.rate.php';
const LIMIT_WINDOW = 3600;
// What one address (an IPv4 address, or an IPv6 /64) may add to the log in a day of what is
// kept to its end, counted as logged; and one IPv6 /56, which a home line often holds whole. The
// hour's limits alone let one line fill the room kept for clients in an afternoon; these leave
// most of it to them through a weekend that the app is off. Their counters end in DAY_SUFFIX.
const DAY_WINDOW = 86400;
const DAY_BYTES = 500000;
const DAY_BYTES_56 = 1000000;
const DAY_SUFFIX = ' kept';
// What a line takes beyond its entry's JSON: the id's key and text (a generation, a dot and 16
// digits) and the line feed.
const LINE_ID_BYTES = 38;
// Addresses the counters remember at most; the quietest are forgotten first.
const LIMIT_KEYS = 5000;
const PRIVATE_HEAD = "<?php exit; ?>\n";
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

// The JSON object after a private file's first line; [] when there is none.
function vl_private($text) {
  $v = is_string($text) && strpos($text, PRIVATE_HEAD) === 0 ? json_decode(substr($text, strlen(PRIVATE_HEAD)), true) : null;
  return is_array($v) ? $v : [];
}

// Writes a private file anew, open and locked: its first line, then the JSON object.
function vl_private_write($f, $value) {
  ftruncate($f, 0);
  rewind($f);
  fwrite($f, PRIVATE_HEAD . json_encode((object) $value, JSON_FLAGS) . "\n");
  fflush($f);
}

// Counts a post of the kind turned away, then answers its status. The count's own failure is
// only a count lost.
function vl_refuse($kind, $status) {
  $f = @fopen(REFUSED_FILE, 'c+b');
  if ($f && flock($f, LOCK_EX)) {
    $counts = vl_private(stream_get_contents($f));
    $counts[$kind] = (is_int($counts[$kind] ?? null) ? $counts[$kind] : 0) + 1;
    vl_private_write($f, $counts);
    flock($f, LOCK_UN);
  }
  if ($f) fclose($f);
  vl_answer($status, false);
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

// The counters' key: the address, or its /64 for IPv6, which one visitor usually holds whole.
function vl_rate_key($ip) {
  $bin = vl_packed($ip);
  if ($bin === false) return $ip;
  return strlen($bin) === 16 ? bin2hex(substr($bin, 0, 8)) . '/64' : inet_ntop($bin);
}

// The day's counters a kept post adds to, with the bytes each allows: its address's and, for
// IPv6, its /56's.
function vl_day_keys($ip) {
  $keys = [vl_rate_key($ip) . DAY_SUFFIX => DAY_BYTES];
  $bin = vl_packed($ip);
  if ($bin !== false && strlen($bin) === 16) $keys[bin2hex(substr($bin, 0, 7)) . '/56' . DAY_SUFFIX] = DAY_BYTES_56;
  return $keys;
}

// Runs $post (which answers a status) unless the address has used up its posts of the kind's
// counter this hour (an hour from its first post), or, for a post of $kept bytes the log keeps
// to its end, the day's bytes of its address or its /56 (a day from the first); a post counts
// only when it was logged. The counters' own lock keeps two posts from one address from both
// taking the last place. Each counter is its window's start and count, so a busy gallery's
// hearts keep the file small.
function vl_limited($ip, $counter, $posts, $kept, $post) {
  $f = @fopen(RATE_FILE, 'c+b');
  if (!$f) return 500;
  if (!flock($f, LOCK_EX)) {
    fclose($f);
    return 500;
  }
  $now = time();
  $map = vl_private(stream_get_contents($f));
  $live = [];
  foreach ($map as $key => $counted) {
    // Its start (s) and count (n); counters of earlier scripts, lists of times, are dropped.
    $key = (string) $key;
    $window = substr($key, -strlen(DAY_SUFFIX)) === DAY_SUFFIX ? DAY_WINDOW : LIMIT_WINDOW;
    $start = is_array($counted) ? ($counted['s'] ?? null) : null;
    $n = is_array($counted) ? ($counted['n'] ?? null) : null;
    if (is_int($start) && is_int($n) && $start > $now - $window && $start <= $now) {
      $live[$key] = ['s' => $start, 'n' => $n];
    }
  }
  // Each counter the post adds to: [its key, its window, the most it may reach, what it adds].
  $adds = [[vl_rate_key($ip) . ' ' . $counter, LIMIT_WINDOW, $posts, 1]];
  if ($kept > 0) {
    foreach (vl_day_keys($ip) as $key => $most) $adds[] = [$key, DAY_WINDOW, $most, $kept];
  }
  // When the last counter in the way frees up; 0 when none is.
  $until = 0;
  foreach ($adds as list($key, $window, $most, $add)) {
    $counted = $live[$key] ?? ['s' => $now, 'n' => 0];
    if ($counted['n'] + $add > $most) $until = max($until, $counted['s'] + $window);
  }
  if ($until > 0) {
    $status = 429;
    header('Retry-After: ' . max(1, $until - $now));
  } else {
    $status = $post();
    if ($status === 200) {
      foreach ($adds as list($key, , , $add)) {
        $counted = $live[$key] ?? ['s' => $now, 'n' => 0];
        // Moved to the end, so the first keys are always the quietest.
        unset($live[$key]);
        $live[$key] = ['s' => $counted['s'], 'n' => $counted['n'] + $add];
      }
    }
  }
  if (count($live) > LIMIT_KEYS) $live = array_slice($live, -LIMIT_KEYS, null, true);
  vl_private_write($f, $live);
  flock($f, LOCK_UN);
  fclose($f);
  return $status;
}

// The generation the log's first line names; '' for a log an earlier script began.
function vl_generation($f) {
  rewind($f);
  $head = fgets($f, 64);
  return is_string($head) && preg_match(LOG_GEN, $head, $m) ? $m[1] : '';
}

// Whether the app has read the whole log, as far as it is now: then it may begin again.
function vl_read_to_end($f, $size) {
  $read = vl_private(@file_get_contents(READ_FILE));
  $gen = vl_generation($f);
  return $gen !== '' && ($read['gen'] ?? null) === $gen && ($read['end'] ?? null) === $size;
}

// The entry as its line is written, before its id; false when it can't be written as JSON.
function vl_line($entry) {
  return json_encode($entry, JSON_FLAGS);
}

// The bytes the line takes in the log, id and line feed included: what every limit measures, as
// a "<" or a character beyond ASCII is written in six.
function vl_logged($line) {
  return strlen($line) + LINE_ID_BYTES;
}

// Appends a line (of vl_line) under the lock while the log is at most $cap bytes, and answers the
// status: the size is checked under the lock, so a full log never grows and the app can remove
// it once read without losing a line. The line ends with its id, the log's generation, a dot and
// a random part: the studio log's reader handles each id once, on whichever computer reads it.
function vl_append($line, $cap) {
  if (!is_string($line)) return 500;
  // Opened for reading too, for the first line; writes still go to the end.
  $f = @fopen(LOG_FILE, 'a+b');
  if (!$f) return 500;
  if (!flock($f, LOCK_EX)) {
    fclose($f);
    return 500;
  }
  $size = fstat($f)['size'];
  // A log past its room that the app has read to its end: nothing in it is still to be read.
  if ($size > LOG_ROOM && vl_read_to_end($f, $size) && ftruncate($f, 0)) $size = 0;
  $status = 503;
  if ($size <= $cap) {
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

<?php
// VISTREL Snapshot view counter. Logs slug, event, seconds and browser name. No IPs, no cookies.
header('Content-Type: image/gif');
header('Cache-Control: no-store, no-cache, must-revalidate, max-age=0');
header('X-Robots-Tag: noindex');

// The log is a PHP file that exits at once, so a web request for it shows nothing even where
// .htaccess is not read; the lines are JSON without "<", so nothing in them can open PHP code.
const LOG_FILE = __DIR__ . '/views.log.php';
const LOG_HEAD = "<?php exit; ?>\n";
// A log this big takes no more lines until the app has read it and removed it.
const LOG_CAP = 5000000;

// The first $max characters of a parameter that must be text; invalid UTF-8 becomes U+FFFD
// first, so the cut never splits a character (mbstring is not everywhere).
function chars($v, $max) {
  if (!is_string($v)) return '';
  $v = json_decode(json_encode($v, JSON_INVALID_UTF8_SUBSTITUTE));
  return is_string($v) && preg_match('/^.{0,' . $max . '}/su', $v, $m) ? $m[0] : '';
}

$s = preg_replace('/[^A-Za-z0-9_-]/', '', chars($_GET['s'] ?? '', 64));
$e = ($_GET['e'] ?? '') === 'ping' ? 'ping' : 'open';
$t = isset($_GET['t']) && is_string($_GET['t']) ? max(0, min(3600, (int) $_GET['t'])) : 0;
$ua = strtr(chars($_SERVER['HTTP_USER_AGENT'] ?? '', 200), "\r\n\t", '   ');

if ($s !== '') {
  $line = json_encode(['at' => gmdate('c'), 's' => $s, 'e' => $e, 't' => $t, 'ua' => $ua],
    JSON_HEX_TAG | JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE | JSON_INVALID_UTF8_SUBSTITUTE);
  $f = $line === false ? false : @fopen(LOG_FILE, 'ab');
  if ($f) {
    // The size is checked under the lock, so a full log never grows and the app can remove it
    // once read without losing a line.
    if (flock($f, LOCK_EX)) {
      $size = fstat($f)['size'];
      if ($size < LOG_CAP) {
        $text = ($size === 0 ? LOG_HEAD : '') . $line . "\n";
        if (fwrite($f, $text) !== strlen($text)) ftruncate($f, $size);
        fflush($f);
      }
      flock($f, LOCK_UN);
    }
    fclose($f);
  }
}

echo base64_decode('R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7');

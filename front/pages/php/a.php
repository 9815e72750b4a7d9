<?php
// VISTREL questionnaire inbox. Saves answers for the app to collect over SFTP.
header('Content-Type: application/json');
header('Cache-Control: no-store');
header('X-Robots-Tag: noindex');

// The log is a PHP file that exits at once, so a web request for it shows nothing even where
// .htaccess is not read; the lines are JSON without "<", so nothing in them can open PHP code.
const LOG_FILE = __DIR__ . '/answers.log.php';
const LOG_HEAD = "<?php exit; ?>\n";
// Past this size the log takes no more lines until the app has read it and removed it.
const LOG_CAP = 10000000;
const MAX_INPUT = 60000;

function answer($status, $ok) {
  http_response_code($status);
  echo $ok ? '{"ok":true}' : '{"ok":false}';
  exit;
}

if (($_SERVER['REQUEST_METHOD'] ?? '') !== 'POST') {
  header('Allow: POST');
  answer(405, false);
}

// The brief page posts text/plain (some hosts' bot shields challenge JSON posts); a form post
// carries the same text in "payload".
$raw = isset($_POST['payload']) && is_string($_POST['payload'])
  ? substr($_POST['payload'], 0, MAX_INPUT)
  : (string) file_get_contents('php://input', false, null, 0, MAX_INPUT);

$data = json_decode($raw, true);
if (!is_array($data)) answer(400, false);
$s = $data['s'] ?? '';
$website = $data['website'] ?? '';
// \z, not $: "$" also matches before a final line feed.
if (!is_string($s) || !preg_match('/^[a-zA-Z0-9_-]{4,64}\z/', $s)) answer(400, false);
if (!is_string($website) || $website !== '') answer(400, false);
$a = isset($data['a']) && is_array($data['a']) ? $data['a'] : [];

$line = json_encode(['at' => gmdate('c'), 's' => $s, 'a' => $a],
  JSON_HEX_TAG | JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE | JSON_INVALID_UTF8_SUBSTITUTE);
if ($line === false) answer(400, false);

$f = @fopen(LOG_FILE, 'ab');
if (!$f) answer(500, false);
if (!flock($f, LOCK_EX)) {
  fclose($f);
  answer(500, false);
}
// Checked under the lock, so a full log never grows and the app can remove it once read
// without losing a line.
$size = fstat($f)['size'];
if ($size > LOG_CAP) {
  flock($f, LOCK_UN);
  fclose($f);
  answer(503, false);
}
$text = ($size === 0 ? LOG_HEAD : '') . $line . "\n";
$written = fwrite($f, $text) === strlen($text);
if (!$written) ftruncate($f, $size);
fflush($f);
flock($f, LOCK_UN);
fclose($f);
answer($written ? 200 : 500, $written);

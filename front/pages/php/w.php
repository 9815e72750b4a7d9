<?php
// VISTREL: Elementor Pro form submissions, for the app to collect as booking requests.
header('Content-Type: application/json');
header('Cache-Control: no-store');
header('X-Robots-Tag: noindex');

// Written in by the app when it uploads this script: 36 hexadecimal digits.
const TOKEN = '__WEBHOOK_TOKEN__';
const MAX_INPUT = 60000;
// How much of a submission is kept: nesting, entries per level, characters of a key and a value.
const CLIP_DEPTH = 4;
const CLIP_ENTRIES = 80;
const CLIP_KEY = 80;
const CLIP_VALUE = 3000;

// The studio log, the visitor's address and the answer, shared with c.php.
const LOG_NAME = 'studio';
require __DIR__ . '/logger.php';

function vl_clip($v, $depth) {
  if (!is_array($v)) return vl_text($v, CLIP_VALUE);
  if ($depth > CLIP_DEPTH) return [];
  $out = [];
  foreach (array_slice($v, 0, CLIP_ENTRIES, true) as $key => $item) {
    $out[vl_text($key, CLIP_KEY)] = vl_clip($item, $depth + 1);
  }
  return $out;
}

// A form-encoded body read as the builder wrote it: PHP's own parse turns blanks and dots in
// names into "_" ("Page URL" would miss the labels the app knows), so plain names are taken as
// they are and only bracketed ones (the Advanced Data shape) go through it.
function vl_form($raw) {
  $plain = [];
  $bracketed = [];
  foreach (explode('&', $raw) as $pair) {
    $parts = explode('=', $pair, 2);
    $name = urldecode($parts[0]);
    if ($name === '') continue;
    if (strpos($name, '[') !== false) $bracketed[] = $pair;
    else $plain[$name] = urldecode($parts[1] ?? '');
  }
  $nested = [];
  if ($bracketed) parse_str(implode('&', $bracketed), $nested);
  return $plain + $nested;
}

$t = $_GET['t'] ?? null;
if (($_SERVER['REQUEST_METHOD'] ?? '') !== 'POST' || !is_string($t)
  // A script whose token was never written in takes nothing.
  || !preg_match('/^[0-9a-f]{36}\z/', TOKEN) || !hash_equals(TOKEN, $t)) {
  vl_answer(403, false);
}

$raw = (string) file_get_contents('php://input', false, null, 0, MAX_INPUT);
if ($_POST) {
  // A multipart post has no body to read here; its fields are PHP's.
  $type = strtolower($_SERVER['CONTENT_TYPE'] ?? '');
  $input = strpos($type, 'application/x-www-form-urlencoded') === 0 && $raw !== '' ? vl_form($raw) : $_POST;
} else {
  $input = json_decode($raw, true, 512, JSON_INVALID_UTF8_SUBSTITUTE);
  if (!is_array($input)) $input = [];
}

$status = vl_append(vl_line([
  'at' => gmdate('c'),
  's' => 'elementor',
  'k' => 'inquire',
  'd' => ['elementor' => vl_clip($input, 0)],
  'ip' => vl_ip(),
  'ua' => 'Elementor webhook',
]), LOG_CAP);
if ($status === 503) vl_refuse('inquire', 503);
vl_answer($status, $status === 200);

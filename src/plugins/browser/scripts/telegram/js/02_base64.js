// Base64 and UTF-8 of our own: cursors and avatar data URLs must not depend
// on what the page has replaced of atob, btoa or TextDecoder.

const BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

function bytesToBase64(bytes) {
  let out = "";
  let i = 0;
  for (; i + 2 < bytes.length; i += 3) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += BASE64_ALPHABET[(n >> 18) & 63] + BASE64_ALPHABET[(n >> 12) & 63]
      + BASE64_ALPHABET[(n >> 6) & 63] + BASE64_ALPHABET[n & 63];
  }
  if (i < bytes.length) {
    const n = (bytes[i] << 16) | ((i + 1 < bytes.length ? bytes[i + 1] : 0) << 8);
    out += BASE64_ALPHABET[(n >> 18) & 63] + BASE64_ALPHABET[(n >> 12) & 63];
    out += i + 1 < bytes.length ? BASE64_ALPHABET[(n >> 6) & 63] + "=" : "==";
  }
  return out;
}

// Null when `text` is not Base64.
function base64ToBytes(text) {
  if (typeof text !== "string" || text.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(text)) return null;
  const padding = text.endsWith("==") ? 2 : text.endsWith("=") ? 1 : 0;
  const bytes = [];
  for (let i = 0; i < text.length; i += 4) {
    let n = 0;
    for (let j = 0; j < 4; j += 1) {
      const c = text[i + j];
      n = (n << 6) | (c === "=" ? 0 : BASE64_ALPHABET.indexOf(c));
    }
    bytes.push((n >> 16) & 255, (n >> 8) & 255, n & 255);
  }
  bytes.length -= padding;
  return bytes;
}

function utf8Encode(text) {
  const bytes = [];
  for (const ch of text) {
    let cp = ch.codePointAt(0);
    if (cp >= 0xd800 && cp <= 0xdfff) cp = 0xfffd;
    if (cp < 0x80) bytes.push(cp);
    else if (cp < 0x800) bytes.push(0xc0 | (cp >> 6), 0x80 | (cp & 63));
    else if (cp < 0x10000) bytes.push(0xe0 | (cp >> 12), 0x80 | ((cp >> 6) & 63), 0x80 | (cp & 63));
    else bytes.push(0xf0 | (cp >> 18), 0x80 | ((cp >> 12) & 63), 0x80 | ((cp >> 6) & 63), 0x80 | (cp & 63));
  }
  return bytes;
}

// Null when the bytes are not UTF-8.
function utf8Decode(bytes) {
  let out = "";
  for (let i = 0; i < bytes.length;) {
    const b = bytes[i];
    let cp;
    let extra;
    if (b < 0x80) { cp = b; extra = 0; }
    else if (b >= 0xc2 && b < 0xe0) { cp = b & 31; extra = 1; }
    else if (b >= 0xe0 && b < 0xf0) { cp = b & 15; extra = 2; }
    else if (b >= 0xf0 && b < 0xf5) { cp = b & 7; extra = 3; }
    else return null;
    for (let j = 1; j <= extra; j += 1) {
      const c = bytes[i + j];
      if (c === undefined || (c & 0xc0) !== 0x80) return null;
      cp = (cp << 6) | (c & 63);
    }
    if ((extra === 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (extra === 3 && (cp < 0x10000 || cp > 0x10ffff))) {
      return null;
    }
    out += String.fromCodePoint(cp);
    i += extra + 1;
  }
  return out;
}

function encodeCursor(value) {
  return bytesToBase64(utf8Encode(JSON.stringify(value)));
}

const CURSOR_ERROR = "Invalid Telegram pagination cursor";

// Null for an empty cursor and for one whose JSON is not an object.
function decodeCursor(cursor) {
  if (cursor === undefined || cursor === null || cursor === "") return null;
  if (typeof cursor !== "string") throw new Error(CURSOR_ERROR);
  const bytes = base64ToBytes(cursor);
  const text = bytes === null ? null : utf8Decode(bytes);
  if (text === null) throw new Error(CURSOR_ERROR);
  let value;
  try {
    value = JSON.parse(text);
  } catch (_) {
    throw new Error(CURSOR_ERROR);
  }
  return isPlainObject(value) ? value : null;
}

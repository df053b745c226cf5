// The OpenID provider peer of the sign-in tests: oidc-provider over HTTPS on
// 127.0.0.1. Usage: node oidc_provider.mjs CERT KEY [PORT [STORE [BACKEND]]];
// prints the port. Records (grants, tokens, sessions) live in the file STORE
// when given, so a restart on the same port keeps them; every start makes a
// new signing key, so that restart is a key rotation.
// The client "brindlecourt-desktop" is public and native (any loopback port),
// PKCE is required, refresh tokens are issued. BACKEND names a file with
// {"client_id", "client_secret"}: the sync backend, a confidential client that
// only introspects tokens at /token/introspection (the only client allowed to). Logins finish by themselves
// for the subject the test chose. /control takes the test's instructions:
//   GET  /control/counters           requests per endpoint
//   POST /control {"subject": ..., "email": ..., "status": {"/token": 503}}
//   POST /control {"mint": {"subject": ..., "expiresIn": s}}  answers
//     {"access_token"}: a token of the desktop client for that subject with
//     its grant, as a sign-in would leave it (for the backend's tests)
//   POST /control {"revoke": token}  ends that access token
//   POST /control {"hold": {"/me": true}}  holds the next request to that
//     path (counted) until {"release": "/me"}
//   POST /control {"forge": {...}}   rewrites every token answer until
//     cleared with "forge": null:
//     raw: {status, contentType, body}     the whole answer, the grant unrun
//     fields: {name: value | null}         top-level members set or removed
//     header, claims: {name: value | null} the ID token's, re-signed
//     signature: "der" | "hs256-public" | "none"   instead of ES256 (P1363)
//     idToken: "text"                      the ID token as given
import fs from 'node:fs';
import https from 'node:https';
import crypto from 'node:crypto';
import Provider from 'oidc-provider';

const [certFile, keyFile, portArg, storeFile, backendFile] = process.argv.slice(2);
const backendClient = backendFile ? JSON.parse(fs.readFileSync(backendFile, 'utf8')) : undefined;
// Stdout carries the port only (its reader may close it): logs go to stderr.
process.stdout.on('error', () => {});
console.log = console.info = (...words) => process.stderr.write(`${words.join(' ')}\n`);
const control = {
  subject: crypto.randomUUID(),
  email: 'user@example.org',
  status: {},
  counters: {},
};

const signingKey = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' }).privateKey.export({ format: 'jwk' });
signingKey.kid = crypto.randomUUID();
signingKey.alg = 'ES256';
signingKey.use = 'sig';

const signingPrivate = crypto.createPrivateKey({ key: signingKey, format: 'jwk' });
const signingPublicPem = crypto.createPublicKey(signingPrivate).export({ type: 'spki', format: 'pem' });
const b64url = (bytes) => Buffer.from(bytes).toString('base64url');
const edit = (record, changes) => {
  for (const [name, value] of Object.entries(changes || {})) {
    if (value === null) delete record[name];
    else record[name] = value;
  }
  return record;
};
const forgeIdToken = (token, forge) => {
  if (forge.idToken !== undefined) return forge.idToken;
  const [head, body] = token.split('.');
  const header = edit(JSON.parse(Buffer.from(head, 'base64url')), forge.header);
  const claims = edit(JSON.parse(Buffer.from(body, 'base64url')), forge.claims);
  const input = `${b64url(JSON.stringify(header))}.${b64url(JSON.stringify(claims))}`;
  let signature;
  if (forge.signature === 'none') signature = Buffer.alloc(0);
  else if (forge.signature === 'hs256-public') signature = crypto.createHmac('sha256', signingPublicPem).update(input).digest();
  else signature = crypto.sign('sha256', Buffer.from(input), { key: signingPrivate, dsaEncoding: forge.signature === 'der' ? 'der' : 'ieee-p1363' });
  return `${input}.${b64url(signature)}`;
};
// Rewrites the provider's token answer as the test asked.
const forgeTokenAnswer = (res, forge) => {
  const end = res.end.bind(res);
  res.end = (chunk, ...rest) => {
    let answer;
    try {
      answer = JSON.parse(String(chunk));
    } catch {
      return end(chunk, ...rest);
    }
    if (answer.id_token) answer.id_token = forgeIdToken(answer.id_token, forge);
    const body = JSON.stringify(edit(answer, forge.fields));
    res.setHeader('content-length', Buffer.byteLength(body));
    return end(body);
  };
};

// Every record by model and id, written through to the store file.
const records = storeFile && fs.existsSync(storeFile) ? JSON.parse(fs.readFileSync(storeFile, 'utf8')) : {};
const saveRecords = () => {
  if (!storeFile) return;
  fs.writeFileSync(`${storeFile}.new`, JSON.stringify(records));
  fs.renameSync(`${storeFile}.new`, storeFile);
};
class FileAdapter {
  constructor(model) {
    this.model = model;
    records[model] ||= {};
  }

  get table() { return records[this.model]; }

  live(id) {
    const entry = this.table[id];
    if (!entry) return undefined;
    if (entry.expiresAt && entry.expiresAt <= Date.now()) {
      delete this.table[id];
      return undefined;
    }
    return entry;
  }

  async upsert(id, payload, expiresIn) {
    this.table[id] = { payload, expiresAt: expiresIn ? Date.now() + expiresIn * 1000 : 0 };
    saveRecords();
  }

  async find(id) { return this.live(id)?.payload; }

  async findBy(field, value) {
    for (const id of Object.keys(this.table)) {
      const payload = this.live(id)?.payload;
      if (payload && payload[field] === value) return payload;
    }
    return undefined;
  }

  async findByUid(uid) { return this.findBy('uid', uid); }

  async findByUserCode(userCode) { return this.findBy('userCode', userCode); }

  async consume(id) {
    const entry = this.live(id);
    if (entry) entry.payload.consumed = Math.floor(Date.now() / 1000);
    saveRecords();
  }

  async destroy(id) {
    delete this.table[id];
    saveRecords();
  }

  async revokeByGrantId(grantId) {
    for (const table of Object.values(records)) {
      for (const [id, entry] of Object.entries(table)) {
        if (entry.payload.grantId === grantId) delete table[id];
      }
    }
    saveRecords();
  }
}

const server = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) });
server.listen(Number(portArg || 0), '127.0.0.1', () => {
  const port = server.address().port;
  const issuer = `https://127.0.0.1:${port}`;
  const provider = new Provider(issuer, {
    clients: [{
      client_id: 'brindlecourt-desktop',
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      redirect_uris: ['http://127.0.0.1'],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      id_token_signed_response_alg: 'ES256',
    }, ...(backendClient ? [{
      client_id: backendClient.client_id,
      client_secret: backendClient.client_secret,
      token_endpoint_auth_method: 'client_secret_basic',
      id_token_signed_response_alg: 'ES256',
      redirect_uris: [],
      grant_types: [],
      response_types: [],
    }] : [])],
    adapter: FileAdapter,
    jwks: { keys: [signingKey] },
    scopes: ['openid', 'profile', 'email', 'resource.read', 'resource.write'],
    claims: { openid: ['sub'], email: ['email', 'email_verified'], profile: ['name'] },
    pkce: { required: () => true },
    features: {
      devInteractions: { enabled: false },
      revocation: { enabled: true },
      userinfo: { enabled: true },
      introspection: {
        enabled: true,
        // Tokens are the user's business and the backend's, no one else's.
        allowedPolicy: async (ctx, client) => !!backendClient && client.clientId === backendClient.client_id,
      },
    },
    issueRefreshToken: async (ctx, client) => client.grantTypeAllowed('refresh_token'),
    findAccount: async (ctx, id) => ({
      accountId: id,
      claims: async () => ({ sub: id, email: control.email, email_verified: true }),
    }),
    interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
    cookies: { keys: [crypto.randomBytes(16).toString('hex')] },
  });

  const finishInteraction = async (req, res) => {
    const details = await provider.interactionDetails(req, res);
    if (details.prompt.name === 'login') {
      await provider.interactionFinished(req, res, { login: { accountId: control.subject } },
        { mergeWithLastSubmission: false });
      return;
    }
    const grant = details.grantId
      ? await provider.Grant.find(details.grantId)
      : new provider.Grant({ accountId: details.session.accountId, clientId: details.params.client_id });
    grant.addOIDCScope(details.params.scope);
    const grantId = await grant.save();
    await provider.interactionFinished(req, res, { consent: { grantId } }, { mergeWithLastSubmission: true });
  };

  const readBody = (req) => new Promise((resolve) => {
    let body = '';
    req.on('data', (chunk) => { if (body.length < 65536) body += chunk; });
    req.on('end', () => resolve(body));
  });

  const held = {};
  const handle = provider.callback();
  server.on('request', async (req, res) => {
    const path = req.url.split('?')[0];
    if (path === '/control/counters') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(control.counters));
      return;
    }
    if (path === '/control' && req.method === 'POST') {
      const settings = JSON.parse(await readBody(req));
      if (settings.mint) {
        const client = await provider.Client.find('brindlecourt-desktop');
        const grant = new provider.Grant({ accountId: settings.mint.subject, clientId: client.clientId });
        grant.addOIDCScope('openid');
        const grantId = await grant.save();
        const token = new provider.AccessToken({
          accountId: settings.mint.subject, client, grantId, scope: 'openid', gty: 'authorization_code',
        });
        if (settings.mint.expiresIn) token.expiresIn = settings.mint.expiresIn;
        const value = await token.save();
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ access_token: value }));
        return;
      }
      if (settings.revoke) {
        const token = await provider.AccessToken.find(settings.revoke);
        if (token) await token.destroy();
        res.writeHead(204);
        res.end();
        return;
      }
      if (settings.release) {
        for (const resume of held[settings.release] || []) resume();
        delete held[settings.release];
        delete settings.release;
      }
      Object.assign(control, settings);
      res.writeHead(204);
      res.end();
      return;
    }
    control.counters[path] = (control.counters[path] || 0) + 1;
    if (control.hold && control.hold[path]) {
      delete control.hold[path];
      await new Promise((resume) => { (held[path] ||= []).push(resume); });
    }
    if (control.status[path]) {
      res.writeHead(control.status[path], { 'content-type': 'application/json' });
      res.end('{"error":"server_error"}');
      return;
    }
    if (path === '/token' && control.forge) {
      const { raw } = control.forge;
      if (raw) {
        res.writeHead(raw.status || 200, { 'content-type': raw.contentType || 'application/json' });
        res.end(raw.body || '');
        return;
      }
      forgeTokenAnswer(res, control.forge);
    }
    if (path.startsWith('/interaction/')) {
      try {
        await finishInteraction(req, res);
      } catch (error) {
        res.writeHead(500);
        res.end(String(error));
      }
      return;
    }
    handle(req, res);
  });
  process.stdout.write(`${port}\n`);
});

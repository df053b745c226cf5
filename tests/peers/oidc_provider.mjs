// The OpenID provider peer of the sign-in tests: oidc-provider over HTTPS on
// 127.0.0.1. Usage: node oidc_provider.mjs CERT KEY [PORT]; prints the port.
// The client "brindlecourt-desktop" is public and native (any loopback port),
// PKCE is required, refresh tokens are issued. Logins finish by themselves
// for the subject the test chose. /control takes the test's instructions:
//   GET  /control/counters           requests per endpoint
//   POST /control {"subject": ..., "email": ..., "status": {"/token": 503}}
import fs from 'node:fs';
import https from 'node:https';
import crypto from 'node:crypto';
import Provider from 'oidc-provider';

const [certFile, keyFile, portArg] = process.argv.slice(2);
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
    }],
    jwks: { keys: [signingKey] },
    scopes: ['openid', 'profile', 'email', 'resource.read', 'resource.write'],
    claims: { openid: ['sub'], email: ['email', 'email_verified'], profile: ['name'] },
    pkce: { required: () => true },
    features: {
      devInteractions: { enabled: false },
      revocation: { enabled: true },
      userinfo: { enabled: true },
      introspection: { enabled: true },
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

  const handle = provider.callback();
  server.on('request', async (req, res) => {
    const path = req.url.split('?')[0];
    if (path === '/control/counters') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(control.counters));
      return;
    }
    if (path === '/control' && req.method === 'POST') {
      Object.assign(control, JSON.parse(await readBody(req)));
      res.writeHead(204);
      res.end();
      return;
    }
    control.counters[path] = (control.counters[path] || 0) + 1;
    if (control.status[path]) {
      res.writeHead(control.status[path], { 'content-type': 'application/json' });
      res.end('{"error":"server_error"}');
      return;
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

-- Browser profiles: every context is bound to one profile of its owner.

-- Pending batches were built with the old context shape and never sent;
-- their rows are still dirty, so the outbox rebuilds them afterwards.
DELETE FROM sync_outbox_mutation
WHERE client_batch_id IN (SELECT client_batch_id FROM sync_outbox_batch WHERE status = 'pending');
DELETE FROM sync_outbox_batch WHERE status = 'pending';

-- The name may not start or end with any of the 25 Unicode White_Space
-- characters (trim() knows only the plain space).
CREATE TABLE cef_profile (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    name TEXT NOT NULL CHECK (
        char_length(name) BETWEEN 1 AND 30
        AND name = btrim(name, E' \t\n\u000B\f\r\u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200A\u2028\u2029\u202F\u205F\u3000')),
    is_default BOOLEAN NOT NULL DEFAULT false,
    user_id UUID,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    deleted BOOLEAN NOT NULL DEFAULT false,
    "new" BOOLEAN NOT NULL DEFAULT false,
    modified_columns TEXT[] NOT NULL DEFAULT '{}'::text[],
    sent_to_server BOOLEAN NOT NULL DEFAULT false,
    synced BOOLEAN GENERATED ALWAYS AS (array_length(modified_columns, 1) IS NULL AND NOT deleted AND NOT "new") STORED
);

-- NULL never equals NULL in a unique index, so anonymous profiles get their
-- own indexes.
CREATE INDEX cef_profile_user_idx ON cef_profile (user_id);
CREATE UNIQUE INDEX cef_profile_owned_default_unique_idx ON cef_profile (user_id)
    WHERE is_default AND user_id IS NOT NULL AND deleted = false;
CREATE UNIQUE INDEX cef_profile_anonymous_default_unique_idx ON cef_profile (is_default)
    WHERE is_default AND user_id IS NULL AND deleted = false;
CREATE UNIQUE INDEX cef_profile_owned_name_unique_idx ON cef_profile (user_id, lower(name))
    WHERE user_id IS NOT NULL AND deleted = false;
CREATE UNIQUE INDEX cef_profile_anonymous_name_unique_idx ON cef_profile (lower(name))
    WHERE user_id IS NULL AND deleted = false;

SELECT client_sync_attach_table('public.cef_profile'::regclass,
    ARRAY['name', 'is_default']::text[]);

SELECT pool_change_attach_table('public.cef_profile'::regclass, 'pool.cefProfile', false,
    'id', '',
    ARRAY['id', 'name', 'is_default', 'user_id', 'created_at', 'updated_at']::text[]);

SELECT client_ensure_updated_at_triggers();

-- One default profile per owner that has data or is signed in, the
-- anonymous owner counting as one (UNION folds the NULLs). Through tracking,
-- so the profiles are new and get sent.
INSERT INTO cef_profile (name, is_default, user_id)
SELECT coalesce(nullif(current_setting('brindlecourt.default_cef_profile_name', true), ''), 'Default'),
       true,
       owners.user_id
FROM (
    SELECT user_id FROM context
    UNION
    SELECT last_authenticated_user_id FROM app_state
) AS owners;

ALTER TABLE context ADD COLUMN cef_profile_id UUID
    CONSTRAINT context_cef_profile_fk REFERENCES cef_profile (id) ON DELETE RESTRICT;

SELECT client_sync_attach_table('public.context'::regclass,
    ARRAY['title', 'description', 'color', 'last_visit_at', 'archived', 'cef_profile_id']::text[]);

SELECT pool_change_attach_table('public.context'::regclass, 'pool.context', false,
    'id', '',
    ARRAY['id', 'title', 'description', 'color', 'last_visit_at', 'archived', 'user_id', 'cef_profile_id',
          'created_at', 'updated_at']::text[]);

-- Deleted contexts too, so the column can be NOT NULL. Through tracking:
-- every context is sent again with its profile.
UPDATE context c
SET cef_profile_id = p.id
FROM cef_profile p
WHERE p.is_default AND p.deleted = false AND p.user_id IS NOT DISTINCT FROM c.user_id;

ALTER TABLE context ALTER COLUMN cef_profile_id SET NOT NULL;

CREATE INDEX context_cef_profile_idx ON context (cef_profile_id);

-- Holds for every writer, the sync and the adoption at sign-in included: a
-- context must never use a profile of another owner.
CREATE FUNCTION context_validate_cef_profile_owner() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
BEGIN
    IF NOT EXISTS (
        SELECT 1 FROM cef_profile
        WHERE id = NEW.cef_profile_id AND deleted = false AND user_id IS NOT DISTINCT FROM NEW.user_id
    ) THEN
        RAISE EXCEPTION 'context.cef_profile_owner_mismatch';
    END IF;
    RETURN NEW;
END;
$fn$;

CREATE TRIGGER context_validate_cef_profile_owner_trigger
    BEFORE INSERT OR UPDATE OF cef_profile_id, user_id ON context
    FOR EACH ROW EXECUTE FUNCTION context_validate_cef_profile_owner();

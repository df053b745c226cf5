-- V1__baseline: the fresh-install schema.

CREATE SCHEMA IF NOT EXISTS meta;

CREATE TYPE MESSENGER_VARIANT AS ENUM ('External', 'Telegram');
CREATE TYPE CANVAS_FILE_SOURCE AS ENUM ('context', 'os', 'absolute');
CREATE TYPE IMAGE_CACHE_KIND AS ENUM ('messenger-avatar');

-- Contexts ------------------------------------------------------------------

CREATE TABLE context (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    title TEXT NOT NULL CHECK (char_length(title) BETWEEN 1 AND 255 AND char_length(trim(title)) > 0),
    description TEXT NOT NULL DEFAULT '' CHECK (char_length(description) <= 255),
    color TEXT NOT NULL CHECK (color ~ '^#[0-9a-fA-F]{6}([0-9a-fA-F]{2})?$'),
    last_visit_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    archived BOOLEAN NOT NULL DEFAULT false,
    user_id UUID,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    deleted BOOLEAN NOT NULL DEFAULT false,
    "new" BOOLEAN NOT NULL DEFAULT false,
    modified_columns TEXT[] NOT NULL DEFAULT '{}'::text[],
    sent_to_server BOOLEAN NOT NULL DEFAULT false,
    synced BOOLEAN GENERATED ALWAYS AS (array_length(modified_columns, 1) IS NULL AND NOT deleted AND NOT "new") STORED
);
CREATE INDEX context_user_idx ON context (user_id);

-- Messenger chats -----------------------------------------------------------

CREATE TABLE messenger_chat (
    id UUID PRIMARY KEY,
    messenger MESSENGER_VARIANT NOT NULL,
    auth_id TEXT NOT NULL,
    chat_id TEXT NOT NULL,
    data JSONB NOT NULL,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    deleted BOOLEAN NOT NULL DEFAULT false,
    "new" BOOLEAN NOT NULL DEFAULT false,
    modified_columns TEXT[] NOT NULL DEFAULT '{}'::text[],
    sent_to_server BOOLEAN NOT NULL DEFAULT false,
    synced BOOLEAN GENERATED ALWAYS AS (array_length(modified_columns, 1) IS NULL AND NOT deleted AND NOT "new") STORED,
    UNIQUE (messenger, auth_id, chat_id)
);

CREATE TABLE messenger_added_chat (
    id UUID PRIMARY KEY,
    context_id UUID NOT NULL REFERENCES context (id) ON DELETE CASCADE,
    chat_ref UUID NOT NULL REFERENCES messenger_chat (id) ON DELETE NO ACTION,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    deleted BOOLEAN NOT NULL DEFAULT false,
    "new" BOOLEAN NOT NULL DEFAULT false,
    modified_columns TEXT[] NOT NULL DEFAULT '{}'::text[],
    sent_to_server BOOLEAN NOT NULL DEFAULT false,
    synced BOOLEAN GENERATED ALWAYS AS (array_length(modified_columns, 1) IS NULL AND NOT deleted AND NOT "new") STORED,
    UNIQUE (context_id, chat_ref)
);
CREATE INDEX messenger_added_chat_chat_ref_idx ON messenger_added_chat (chat_ref);

-- Canvas objects ------------------------------------------------------------

CREATE TABLE canvas_app (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    context_id UUID NOT NULL REFERENCES context (id) ON DELETE CASCADE,
    name TEXT NOT NULL CHECK (char_length(name) BETWEEN 1 AND 4096 AND char_length(trim(name)) > 0),
    icon TEXT,
    screenshot_url TEXT,
    visible_on_canvas BOOLEAN NOT NULL DEFAULT true,
    is_attached BOOLEAN NOT NULL DEFAULT false,
    position_x DOUBLE PRECISION NOT NULL,
    position_y DOUBLE PRECISION NOT NULL,
    scale DOUBLE PRECISION NOT NULL DEFAULT 1 CHECK (scale > 0),
    url TEXT NOT NULL,
    scroll_x DOUBLE PRECISION NOT NULL DEFAULT 0,
    scroll_y DOUBLE PRECISION NOT NULL DEFAULT 0,
    file_source CANVAS_FILE_SOURCE,
    file_path TEXT,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    deleted BOOLEAN NOT NULL DEFAULT false,
    "new" BOOLEAN NOT NULL DEFAULT false,
    modified_columns TEXT[] NOT NULL DEFAULT '{}'::text[],
    sent_to_server BOOLEAN NOT NULL DEFAULT false,
    synced BOOLEAN GENERATED ALWAYS AS (array_length(modified_columns, 1) IS NULL AND NOT deleted AND NOT "new") STORED,
    CONSTRAINT canvas_app_scroll_check CHECK (scroll_x >= 0 AND scroll_y >= 0),
    CONSTRAINT canvas_app_file_ref_pair_check CHECK ((file_source IS NULL) = (file_path IS NULL)),
    CONSTRAINT canvas_app_file_ref_path_check CHECK (file_path IS NULL OR char_length(trim(file_path)) > 0),
    CONSTRAINT canvas_app_url_check CHECK (char_length(trim(url)) > 0)
);
CREATE INDEX canvas_app_context_idx ON canvas_app (context_id);
CREATE INDEX canvas_app_context_visible_idx ON canvas_app (context_id, visible_on_canvas);
CREATE INDEX canvas_app_context_updated_idx ON canvas_app (context_id, updated_at DESC, id) WHERE deleted = false;
CREATE INDEX canvas_app_file_ref_idx ON canvas_app (context_id, file_source, file_path)
    WHERE file_source IS NOT NULL AND file_path IS NOT NULL;

CREATE TABLE canvas_split (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    context_id UUID NOT NULL REFERENCES context (id) ON DELETE CASCADE,
    position_x DOUBLE PRECISION NOT NULL,
    position_y DOUBLE PRECISION NOT NULL,
    scale DOUBLE PRECISION NOT NULL DEFAULT 1 CHECK (scale > 0),
    left_app_id UUID NOT NULL REFERENCES canvas_app (id) ON DELETE CASCADE,
    right_app_id UUID NOT NULL REFERENCES canvas_app (id) ON DELETE CASCADE,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    deleted BOOLEAN NOT NULL DEFAULT false,
    "new" BOOLEAN NOT NULL DEFAULT false,
    modified_columns TEXT[] NOT NULL DEFAULT '{}'::text[],
    sent_to_server BOOLEAN NOT NULL DEFAULT false,
    synced BOOLEAN GENERATED ALWAYS AS (array_length(modified_columns, 1) IS NULL AND NOT deleted AND NOT "new") STORED,
    CONSTRAINT canvas_split_distinct_members_check CHECK (left_app_id <> right_app_id)
);
CREATE INDEX canvas_split_context_idx ON canvas_split (context_id);
CREATE INDEX canvas_split_left_app_idx ON canvas_split (left_app_id);
CREATE INDEX canvas_split_right_app_idx ON canvas_split (right_app_id);
CREATE INDEX canvas_split_context_updated_idx ON canvas_split (context_id, updated_at DESC, id) WHERE deleted = false;

CREATE TABLE canvas_note (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    context_id UUID NOT NULL REFERENCES context (id) ON DELETE CASCADE,
    position_x DOUBLE PRECISION NOT NULL,
    position_y DOUBLE PRECISION NOT NULL,
    scale DOUBLE PRECISION NOT NULL DEFAULT 1 CHECK (scale > 0),
    color TEXT NOT NULL DEFAULT '#F7EECC' CHECK (color ~ '^#[0-9a-fA-F]{6}([0-9a-fA-F]{2})?$'),
    content TEXT NOT NULL DEFAULT '' CHECK (char_length(content) <= 1500),
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    deleted BOOLEAN NOT NULL DEFAULT false,
    "new" BOOLEAN NOT NULL DEFAULT false,
    modified_columns TEXT[] NOT NULL DEFAULT '{}'::text[],
    sent_to_server BOOLEAN NOT NULL DEFAULT false,
    synced BOOLEAN GENERATED ALWAYS AS (array_length(modified_columns, 1) IS NULL AND NOT deleted AND NOT "new") STORED
);
CREATE INDEX canvas_note_context_idx ON canvas_note (context_id);
CREATE INDEX canvas_note_context_updated_idx ON canvas_note (context_id, updated_at DESC, id) WHERE deleted = false;

-- Application state ---------------------------------------------------------

CREATE TABLE app_state (
    id INT PRIMARY KEY DEFAULT 1 CHECK (id = 1),
    active_context_id UUID REFERENCES context (id) ON DELETE SET NULL,
    last_authenticated_user_id UUID
);
INSERT INTO app_state (id) VALUES (1) ON CONFLICT (id) DO NOTHING;

CREATE TABLE messenger_message (
    id UUID PRIMARY KEY,
    chat_ref UUID NOT NULL REFERENCES messenger_chat (id) ON DELETE CASCADE,
    message_id TEXT NOT NULL,
    data JSONB NOT NULL,
    UNIQUE (chat_ref, message_id)
);

-- Per-context device state --------------------------------------------------

CREATE TABLE context_runtime (
    id UUID PRIMARY KEY REFERENCES context (id) ON DELETE CASCADE,
    active_split_id UUID REFERENCES canvas_split (id) ON DELETE SET NULL,
    active_solo_app_id UUID REFERENCES canvas_app (id) ON DELETE SET NULL,
    active_solo_side TEXT,
    notifications_muted BOOLEAN NOT NULL DEFAULT false,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT context_runtime_solo_side_check
        CHECK (active_solo_side IS NULL OR active_solo_side IN ('fullscreen', 'left', 'right')),
    CONSTRAINT context_runtime_xor_check CHECK (active_split_id IS NULL OR active_solo_app_id IS NULL),
    CONSTRAINT context_runtime_solo_pair_check CHECK ((active_solo_app_id IS NULL) = (active_solo_side IS NULL))
);

CREATE TABLE stage (
    id UUID PRIMARY KEY REFERENCES context (id) ON DELETE CASCADE,
    relative_x DOUBLE PRECISION NOT NULL,
    relative_y DOUBLE PRECISION NOT NULL,
    scale DOUBLE PRECISION NOT NULL
);

CREATE TABLE messenger_notification (
    id UUID PRIMARY KEY,
    context_id UUID NOT NULL REFERENCES context (id) ON DELETE CASCADE,
    added_chat_ref UUID NOT NULL REFERENCES messenger_added_chat (id) ON DELETE CASCADE,
    showed BOOLEAN NOT NULL DEFAULT false,
    data JSONB NOT NULL
);

CREATE TABLE image_cache (
    id UUID PRIMARY KEY,
    kind IMAGE_CACHE_KIND NOT NULL,
    ref TEXT NOT NULL,
    url TEXT NOT NULL,
    UNIQUE (kind, ref)
);

-- Live-change log -----------------------------------------------------------

CREATE TABLE meta.pool_change_log (
    id BIGSERIAL PRIMARY KEY,
    batch_id TEXT NOT NULL,
    table_name TEXT NOT NULL,
    pool_name TEXT NOT NULL,
    snapshot BOOLEAN NOT NULL DEFAULT false,
    op TEXT NOT NULL CHECK (op IN ('INSERT', 'DELETE')),
    row_id TEXT NOT NULL,
    context_id UUID,
    row_json JSONB,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX pool_change_log_batch_idx ON meta.pool_change_log (batch_id, id);
CREATE INDEX pool_change_log_created_idx ON meta.pool_change_log (created_at);

-- Sync bookkeeping ----------------------------------------------------------

CREATE TABLE sync_shape_state (
    user_id UUID NOT NULL,
    shape_key TEXT NOT NULL,
    shape_version TEXT NOT NULL,
    endpoint TEXT NOT NULL,
    handle TEXT,
    "offset" TEXT,
    cursor TEXT,
    membership JSONB NOT NULL DEFAULT '{}'::jsonb,
    status TEXT NOT NULL CHECK (status IN ('idle', 'snapshot', 'catching_up', 'live', 'must_refetch', 'error')),
    last_synced_at TIMESTAMPTZ,
    last_error TEXT,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (user_id, shape_key)
);
CREATE INDEX sync_shape_state_status_idx ON sync_shape_state (status);
CREATE INDEX sync_shape_state_updated_idx ON sync_shape_state (updated_at DESC);

CREATE TABLE sync_outbox_batch (
    client_batch_id TEXT PRIMARY KEY,
    user_id UUID NOT NULL,
    request_hash TEXT NOT NULL,
    request_json JSONB NOT NULL,
    response_json JSONB,
    status TEXT NOT NULL CHECK (status IN ('pending', 'sending', 'acked', 'acked_with_rejections', 'echoed',
                                           'failed_retryable', 'failed_terminal')),
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    next_retry_at TIMESTAMPTZ,
    sent_at TIMESTAMPTZ,
    acked_at TIMESTAMPTZ,
    echoed_at TIMESTAMPTZ,
    retry_count INTEGER NOT NULL DEFAULT 0,
    last_error TEXT
);
CREATE INDEX sync_outbox_batch_user_status_idx ON sync_outbox_batch (user_id, status, next_retry_at, created_at);
CREATE INDEX sync_outbox_batch_created_idx ON sync_outbox_batch (created_at);

CREATE TABLE sync_outbox_mutation (
    client_mutation_id TEXT PRIMARY KEY,
    client_batch_id TEXT REFERENCES sync_outbox_batch (client_batch_id) ON DELETE SET NULL,
    user_id UUID NOT NULL,
    table_key TEXT NOT NULL,
    op TEXT NOT NULL CHECK (op IN ('insert', 'update', 'delete')),
    pk_json JSONB NOT NULL,
    pk_hash TEXT NOT NULL,
    modified_columns TEXT[] NOT NULL DEFAULT '{}'::text[],
    values_hash TEXT,
    status TEXT NOT NULL CHECK (status IN ('pending_send', 'sending', 'accepted_waiting_echo', 'echoed', 'rejected',
                                           'failed_retryable', 'failed_terminal')),
    response_json JSONB,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    accepted_at TIMESTAMPTZ,
    echoed_at TIMESTAMPTZ,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    last_error TEXT
);
CREATE INDEX sync_outbox_mutation_batch_idx ON sync_outbox_mutation (client_batch_id);
CREATE INDEX sync_outbox_mutation_user_status_idx ON sync_outbox_mutation (user_id, status, created_at);
CREATE INDEX sync_outbox_mutation_table_status_idx ON sync_outbox_mutation (table_key, status, created_at);
CREATE INDEX sync_outbox_mutation_row_status_idx ON sync_outbox_mutation (user_id, table_key, pk_hash, status, created_at);

-- Change tracking -----------------------------------------------------------

CREATE FUNCTION client_sync_attach_table(target_table REGCLASS, tracked_columns TEXT[] DEFAULT NULL)
RETURNS VOID LANGUAGE plpgsql AS $fn$
DECLARE
    target_schema TEXT;
    target_name TEXT;
    target_kind "char";
    missing TEXT[];
    tracked TEXT[];
    trigger_args TEXT;
BEGIN
    SELECT n.nspname, c.relname, c.relkind INTO target_schema, target_name, target_kind
    FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
    WHERE c.oid = target_table;
    IF target_kind IS NULL OR target_kind NOT IN ('r', 'p') THEN
        RAISE EXCEPTION 'client_sync_attach_table target % is not a table', target_table;
    END IF;

    SELECT array_agg(required ORDER BY required) INTO missing
    FROM unnest(ARRAY['id', 'updated_at', 'deleted', 'new', 'modified_columns', 'sent_to_server', 'synced']::text[]) AS required
    WHERE NOT EXISTS (
        SELECT 1 FROM pg_attribute a
        WHERE a.attrelid = target_table AND a.attnum > 0 AND NOT a.attisdropped AND a.attname::text = required);
    IF missing IS NOT NULL THEN
        RAISE EXCEPTION 'client_sync_attach_table(%): missing required columns: %', target_table,
            array_to_string(missing, ', ');
    END IF;

    IF tracked_columns IS NOT NULL THEN
        tracked := ARRAY(SELECT unnest(tracked_columns));
    ELSE
        tracked := ARRAY(
            SELECT a.attname::text FROM pg_attribute a
            WHERE a.attrelid = target_table AND a.attnum > 0 AND NOT a.attisdropped
              AND a.attname::text <> ALL (ARRAY['id', 'updated_at', 'deleted', 'new', 'modified_columns', 'sent_to_server', 'synced']::text[])
            ORDER BY a.attnum);
    END IF;
    IF coalesce(cardinality(tracked), 0) = 0 THEN
        RAISE EXCEPTION 'client_sync_attach_table(%): tracked columns are empty', target_table;
    END IF;
    SELECT array_agg(DISTINCT name ORDER BY name) INTO missing
    FROM unnest(tracked) AS name
    WHERE NOT EXISTS (
        SELECT 1 FROM pg_attribute a
        WHERE a.attrelid = target_table AND a.attnum > 0 AND NOT a.attisdropped AND a.attname::text = name);
    IF missing IS NOT NULL THEN
        RAISE EXCEPTION 'client_sync_attach_table(%): missing tracked columns: %', target_table,
            array_to_string(missing, ', ');
    END IF;

    SELECT string_agg(quote_literal(name), ', ' ORDER BY position) INTO trigger_args
    FROM unnest(tracked) WITH ORDINALITY AS t (name, position);

    EXECUTE format('DROP TRIGGER IF EXISTS %I ON %I.%I', target_name || '_sync_insert_trigger', target_schema, target_name);
    EXECUTE format('CREATE TRIGGER %I BEFORE INSERT ON %I.%I FOR EACH ROW EXECUTE FUNCTION public.client_sync_handle_insert(%s)',
                   target_name || '_sync_insert_trigger', target_schema, target_name, trigger_args);
    EXECUTE format('DROP TRIGGER IF EXISTS %I ON %I.%I', target_name || '_sync_update_trigger', target_schema, target_name);
    EXECUTE format('CREATE TRIGGER %I BEFORE UPDATE ON %I.%I FOR EACH ROW EXECUTE FUNCTION public.client_sync_handle_update(%s)',
                   target_name || '_sync_update_trigger', target_schema, target_name, trigger_args);
    EXECUTE format('DROP TRIGGER IF EXISTS %I ON %I.%I', target_name || '_sync_delete_trigger', target_schema, target_name);
    EXECUTE format('CREATE TRIGGER %I BEFORE DELETE ON %I.%I FOR EACH ROW EXECUTE FUNCTION public.client_sync_handle_delete()',
                   target_name || '_sync_delete_trigger', target_schema, target_name);
END
$fn$;

CREATE FUNCTION client_sync_handle_insert() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
DECLARE
    already_there BOOLEAN;
    tracked TEXT[];
BEGIN
    IF (coalesce(current_setting('electric.bypass_triggers', true), '') = 'true') THEN
        RETURN NEW;
    END IF;
    IF (coalesce(current_setting('electric.syncing', true), '') = 'true') THEN
        NEW.modified_columns := '{}'::text[];
        NEW."new" := false;
        NEW.sent_to_server := false;
        EXECUTE format('SELECT EXISTS (SELECT 1 FROM %I.%I WHERE id = $1)', TG_TABLE_SCHEMA, TG_TABLE_NAME)
            INTO already_there USING NEW.id;
        IF already_there THEN
            RETURN NULL;
        END IF;
        RETURN NEW;
    END IF;
    -- The trigger's arguments, or every column but the bookkeeping ones; always
    -- a 1-based array (TG_ARGV is 0-based).
    IF TG_NARGS > 0 THEN
        tracked := ARRAY(SELECT unnest(TG_ARGV));
    ELSE
        tracked := ARRAY(
            SELECT a.attname::text FROM pg_attribute a
            WHERE a.attrelid = TG_RELID AND a.attnum > 0 AND NOT a.attisdropped
              AND a.attname::text <> ALL (ARRAY['id', 'updated_at', 'deleted', 'new', 'modified_columns', 'sent_to_server', 'synced']::text[])
            ORDER BY a.attnum);
    END IF;
    NEW.modified_columns := tracked;
    NEW."new" := true;
    RETURN NEW;
END
$fn$;

CREATE FUNCTION client_sync_handle_update() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
DECLARE
    tracked TEXT[];
    old_row JSONB;
    new_row JSONB;
    column_name TEXT;
    changed BOOLEAN := false;
BEGIN
    IF (coalesce(current_setting('electric.bypass_triggers', true), '') = 'true') THEN
        RETURN NEW;
    END IF;
    -- The trigger's arguments, or every column but the bookkeeping ones; always
    -- a 1-based array (TG_ARGV is 0-based).
    IF TG_NARGS > 0 THEN
        tracked := ARRAY(SELECT unnest(TG_ARGV));
    ELSE
        tracked := ARRAY(
            SELECT a.attname::text FROM pg_attribute a
            WHERE a.attrelid = TG_RELID AND a.attnum > 0 AND NOT a.attisdropped
              AND a.attname::text <> ALL (ARRAY['id', 'updated_at', 'deleted', 'new', 'modified_columns', 'sent_to_server', 'synced']::text[])
            ORDER BY a.attnum);
    END IF;

    IF (coalesce(current_setting('electric.syncing', true), '') = 'true') THEN
        IF OLD.synced OR (OLD.sent_to_server AND (coalesce(current_setting('electric.own_echo', true), '') = 'true')) THEN
            -- The server's state is accepted.
            NEW.modified_columns := '{}'::text[];
            NEW."new" := false;
            NEW.sent_to_server := false;
        ELSE
            -- Local changes the server has not confirmed win over its values.
            old_row := to_jsonb(OLD);
            new_row := to_jsonb(NEW);
            FOREACH column_name IN ARRAY OLD.modified_columns LOOP
                IF column_name = ANY (tracked) AND old_row ? column_name THEN
                    new_row := jsonb_set(new_row, ARRAY[column_name], old_row -> column_name);
                END IF;
            END LOOP;
            NEW := jsonb_populate_record(NEW, new_row);
            NEW.updated_at := OLD.updated_at;
            NEW."new" := false;
        END IF;
        RETURN NEW;
    END IF;

    old_row := to_jsonb(OLD);
    new_row := to_jsonb(NEW);
    FOREACH column_name IN ARRAY tracked LOOP
        IF (old_row -> column_name) IS DISTINCT FROM (new_row -> column_name) THEN
            changed := true;
            IF NOT (column_name = ANY (OLD.modified_columns)) AND NOT (column_name = ANY (NEW.modified_columns)) THEN
                NEW.modified_columns := NEW.modified_columns || column_name;
            END IF;
        END IF;
    END LOOP;
    IF changed OR OLD.deleted IS DISTINCT FROM NEW.deleted THEN
        NEW.sent_to_server := false;
    END IF;
    RETURN NEW;
END
$fn$;

-- The outbox stores a row's insert under its table's sync key, which is not
-- always the table's name.
CREATE FUNCTION client_sync_has_unfinished_insert(target_table_key TEXT, target_row_id UUID) RETURNS BOOLEAN
LANGUAGE plpgsql STABLE AS $fn$
BEGIN
    RETURN EXISTS (
        SELECT 1 FROM sync_outbox_mutation m
        WHERE m.table_key IN (target_table_key,
                              CASE target_table_key WHEN 'search_query_history' THEN 'search_history' END)
          AND m.op = 'insert'
          AND m.pk_json = jsonb_build_object('id', target_row_id::text)
          AND m.status IN ('pending_send', 'sending', 'accepted_waiting_echo', 'failed_retryable'));
END
$fn$;

CREATE FUNCTION client_sync_handle_delete() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
BEGIN
    IF (coalesce(current_setting('electric.bypass_triggers', true), '') = 'true') OR (coalesce(current_setting('electric.syncing', true), '') = 'true') THEN
        RETURN OLD;
    END IF;
    IF OLD."new" AND NOT client_sync_has_unfinished_insert(TG_TABLE_NAME, OLD.id) THEN
        -- The server never saw the row and no insert of it is under way.
        RETURN OLD;
    END IF;
    EXECUTE format('UPDATE %I.%I SET deleted = true WHERE id = $1', TG_TABLE_SCHEMA, TG_TABLE_NAME) USING OLD.id;
    RETURN NULL;
END
$fn$;

-- Generated columns are NULL in NEW inside BEFORE triggers, so they are left
-- out of the comparison with the bookkeeping columns.
CREATE FUNCTION client_touch_updated_at() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
DECLARE
    ignored TEXT[];
BEGIN
    IF (coalesce(current_setting('electric.syncing', true), '') = 'true') OR (coalesce(current_setting('electric.bypass_triggers', true), '') = 'true') THEN
        RETURN NEW;
    END IF;
    ignored := ARRAY['id', 'updated_at', 'synced', 'modified_columns', 'new', 'sent_to_server']::text[]
        || ARRAY(SELECT a.attname::text FROM pg_attribute a
                 WHERE a.attrelid = TG_RELID AND a.attnum > 0 AND NOT a.attisdropped AND a.attgenerated <> '');
    IF (to_jsonb(OLD) - ignored) IS DISTINCT FROM (to_jsonb(NEW) - ignored) THEN
        NEW.updated_at := now();
    END IF;
    RETURN NEW;
END
$fn$;

CREATE FUNCTION client_ensure_updated_at_triggers() RETURNS VOID
LANGUAGE plpgsql AS $fn$
DECLARE
    target RECORD;
BEGIN
    FOR target IN
        SELECT c.oid, c.relname
        FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
        WHERE n.nspname = 'public' AND c.relkind IN ('r', 'p')
          AND EXISTS (SELECT 1 FROM pg_attribute a
                      WHERE a.attrelid = c.oid AND a.attname = 'updated_at' AND a.attnum > 0 AND NOT a.attisdropped)
          AND NOT EXISTS (SELECT 1 FROM pg_trigger t WHERE t.tgrelid = c.oid AND t.tgname = 'a_client_touch_updated_at')
        ORDER BY c.relname
    LOOP
        EXECUTE format('CREATE TRIGGER a_client_touch_updated_at BEFORE UPDATE ON public.%I '
                       'FOR EACH ROW EXECUTE FUNCTION public.client_touch_updated_at()', target.relname);
    END LOOP;
END
$fn$;

-- Live pools ----------------------------------------------------------------

CREATE FUNCTION pool_change_public_json(row_data JSONB, public_columns TEXT[]) RETURNS JSONB
LANGUAGE plpgsql IMMUTABLE AS $fn$
BEGIN
    RETURN (
        SELECT coalesce(jsonb_object_agg(name, row_data -> name), '{}'::jsonb)
        FROM unnest(public_columns) AS name
        WHERE row_data ? name);
END
$fn$;

CREATE FUNCTION pool_change_log_handle() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
DECLARE
    v_batch_id TEXT := current_setting('brindlecourt.pool_change_batch_id', true);
    v_pool_name TEXT;
    is_snapshot BOOLEAN;
    id_column TEXT;
    context_column TEXT;
    public_columns TEXT[];
    old_row JSONB;
    new_row JSONB;
    old_scope UUID;
    new_scope UUID;
    old_deleted BOOLEAN := false;
    new_deleted BOOLEAN := false;
    old_public JSONB;
    new_public JSONB;
    scope_changed BOOLEAN := false;
BEGIN
    IF v_batch_id IS NULL OR v_batch_id = '' THEN
        RETURN NULL;
    END IF;
    v_pool_name := TG_ARGV[0];
    is_snapshot := TG_ARGV[1]::boolean;
    id_column := TG_ARGV[2];
    context_column := TG_ARGV[3];
    public_columns := ARRAY(SELECT TG_ARGV[i] FROM generate_series(4, TG_NARGS - 1) AS i ORDER BY i);

    IF TG_OP <> 'INSERT' THEN
        old_row := to_jsonb(OLD);
        old_deleted := coalesce((old_row ->> 'deleted')::boolean, false);
        IF context_column <> '' THEN
            old_scope := (old_row ->> context_column)::uuid;
        END IF;
    END IF;
    IF TG_OP <> 'DELETE' THEN
        new_row := to_jsonb(NEW);
        new_deleted := coalesce((new_row ->> 'deleted')::boolean, false);
        IF context_column <> '' THEN
            new_scope := (new_row ->> context_column)::uuid;
        END IF;
    END IF;

    IF TG_OP = 'DELETE' THEN
        INSERT INTO meta.pool_change_log (batch_id, table_name, pool_name, snapshot, op, row_id, context_id, row_json)
        VALUES (v_batch_id, TG_TABLE_NAME, v_pool_name, is_snapshot, 'DELETE', old_row ->> id_column, old_scope, NULL);
        RETURN NULL;
    END IF;

    IF TG_OP = 'INSERT' THEN
        IF NOT new_deleted THEN
            INSERT INTO meta.pool_change_log (batch_id, table_name, pool_name, snapshot, op, row_id, context_id, row_json)
            VALUES (v_batch_id, TG_TABLE_NAME, v_pool_name, is_snapshot, 'INSERT', new_row ->> id_column, new_scope,
                    pool_change_public_json(new_row, public_columns));
        END IF;
        RETURN NULL;
    END IF;

    -- UPDATE
    IF NOT old_deleted AND new_deleted THEN
        INSERT INTO meta.pool_change_log (batch_id, table_name, pool_name, snapshot, op, row_id, context_id, row_json)
        VALUES (v_batch_id, TG_TABLE_NAME, v_pool_name, is_snapshot, 'DELETE', old_row ->> id_column, old_scope, NULL);
        RETURN NULL;
    END IF;
    IF new_deleted THEN
        RETURN NULL;
    END IF;
    old_public := pool_change_public_json(old_row, public_columns);
    new_public := pool_change_public_json(new_row, public_columns);
    scope_changed := context_column <> '' AND old_scope IS DISTINCT FROM new_scope;
    IF scope_changed AND NOT old_deleted THEN
        INSERT INTO meta.pool_change_log (batch_id, table_name, pool_name, snapshot, op, row_id, context_id, row_json)
        VALUES (v_batch_id, TG_TABLE_NAME, v_pool_name, is_snapshot, 'DELETE', old_row ->> id_column, old_scope, NULL);
    END IF;
    IF old_deleted OR scope_changed OR old_public IS DISTINCT FROM new_public THEN
        INSERT INTO meta.pool_change_log (batch_id, table_name, pool_name, snapshot, op, row_id, context_id, row_json)
        VALUES (v_batch_id, TG_TABLE_NAME, v_pool_name, is_snapshot, 'INSERT', new_row ->> id_column, new_scope, new_public);
    END IF;
    RETURN NULL;
END
$fn$;

CREATE FUNCTION pool_change_attach_table(target_table REGCLASS, pool_name TEXT, snapshot BOOLEAN, id_column TEXT,
                                         context_column TEXT, public_columns TEXT[])
RETURNS VOID LANGUAGE plpgsql AS $fn$
DECLARE
    target_schema TEXT;
    target_name TEXT;
    target_kind "char";
    trigger_args TEXT;
BEGIN
    SELECT n.nspname, c.relname, c.relkind INTO target_schema, target_name, target_kind
    FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
    WHERE c.oid = target_table;
    IF target_kind IS NULL OR target_kind NOT IN ('r', 'p') THEN
        RAISE EXCEPTION 'pool_change_attach_table target % is not a table', target_table;
    END IF;

    SELECT string_agg(quote_literal(arg), ', ' ORDER BY position) INTO trigger_args
    FROM unnest(ARRAY[pool_name, CASE WHEN snapshot THEN 'true' ELSE 'false' END, id_column,
                      coalesce(context_column, '')] || coalesce(public_columns, '{}'::text[]))
         WITH ORDINALITY AS a (arg, position);

    EXECUTE format('DROP TRIGGER IF EXISTS z_pool_change_log_trigger ON %I.%I', target_schema, target_name);
    EXECUTE format('CREATE TRIGGER z_pool_change_log_trigger AFTER INSERT OR UPDATE OR DELETE ON %I.%I '
                   'FOR EACH ROW EXECUTE FUNCTION public.pool_change_log_handle(%s)',
                   target_schema, target_name, trigger_args);
END
$fn$;

-- Tracking and pools --------------------------------------------------------

SELECT client_sync_attach_table('public.context'::regclass,
    ARRAY['title', 'description', 'color', 'last_visit_at', 'archived']::text[]);
SELECT client_sync_attach_table('public.canvas_app'::regclass,
    ARRAY['context_id', 'name', 'visible_on_canvas', 'is_attached', 'position_x', 'position_y', 'scale', 'url',
          'scroll_x', 'scroll_y', 'file_source', 'file_path']::text[]);
SELECT client_sync_attach_table('public.canvas_split'::regclass,
    ARRAY['context_id', 'position_x', 'position_y', 'scale', 'left_app_id', 'right_app_id']::text[]);
SELECT client_sync_attach_table('public.canvas_note'::regclass,
    ARRAY['context_id', 'position_x', 'position_y', 'scale', 'color', 'content']::text[]);

SELECT pool_change_attach_table('public.app_state'::regclass, 'pool.appState', true, 'id', '',
    ARRAY['active_context_id', 'last_authenticated_user_id']::text[]);
SELECT pool_change_attach_table('public.context'::regclass, 'pool.context', false, 'id', '',
    ARRAY['id', 'title', 'description', 'color', 'last_visit_at', 'archived', 'user_id', 'updated_at']::text[]);
SELECT pool_change_attach_table('public.messenger_chat'::regclass, 'pool.messengerChat', false, 'id', '',
    ARRAY['id', 'messenger', 'auth_id', 'chat_id', 'data', 'updated_at']::text[]);
SELECT pool_change_attach_table('public.image_cache'::regclass, 'pool.imageCache', false, 'id', '',
    ARRAY['id', 'kind', 'ref', 'url']::text[]);
SELECT pool_change_attach_table('public.messenger_added_chat'::regclass, 'pool.messengerAddedChat.byContext', false,
    'id', 'context_id', ARRAY['id', 'context_id', 'chat_ref', 'updated_at']::text[]);
SELECT pool_change_attach_table('public.canvas_app'::regclass, 'pool.canvasApp.byContext', false, 'id', 'context_id',
    ARRAY['id', 'context_id', 'name', 'icon', 'screenshot_url', 'visible_on_canvas', 'is_attached', 'position_x',
          'position_y', 'scale', 'url', 'scroll_x', 'scroll_y', 'file_source', 'file_path', 'updated_at']::text[]);
SELECT pool_change_attach_table('public.canvas_split'::regclass, 'pool.canvasSplit.byContext', false, 'id',
    'context_id', ARRAY['id', 'context_id', 'position_x', 'position_y', 'scale', 'left_app_id', 'right_app_id',
                        'updated_at']::text[]);
SELECT pool_change_attach_table('public.canvas_note'::regclass, 'pool.canvasNote.byContext', false, 'id', 'context_id',
    ARRAY['id', 'context_id', 'position_x', 'position_y', 'scale', 'color', 'content', 'created_at',
          'updated_at']::text[]);
SELECT pool_change_attach_table('public.context_runtime'::regclass, 'pool.contextRuntime.byContext', false, 'id', 'id',
    ARRAY['id', 'active_split_id', 'active_solo_app_id', 'active_solo_side', 'notifications_muted',
          'updated_at']::text[]);
SELECT pool_change_attach_table('public.stage'::regclass, 'pool.stage.byContext', false, 'id', 'id',
    ARRAY['id', 'relative_x', 'relative_y', 'scale']::text[]);
SELECT pool_change_attach_table('public.messenger_notification'::regclass, 'pool.messengerNotification.byContext',
    false, 'id', 'context_id', ARRAY['id', 'context_id', 'added_chat_ref', 'showed', 'data']::text[]);

-- Splits, runtime and their references --------------------------------------

CREATE FUNCTION canvas_split_validate_members() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
DECLARE
    left_context UUID;
    right_context UUID;
BEGIN
    IF (coalesce(current_setting('electric.bypass_triggers', true), '') = 'true') THEN
        RETURN NEW;
    END IF;
    SELECT context_id INTO left_context FROM canvas_app WHERE id = NEW.left_app_id AND deleted = false;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'canvas_split left app % is missing or deleted', NEW.left_app_id;
    END IF;
    SELECT context_id INTO right_context FROM canvas_app WHERE id = NEW.right_app_id AND deleted = false;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'canvas_split right app % is missing or deleted', NEW.right_app_id;
    END IF;
    IF left_context <> NEW.context_id OR right_context <> NEW.context_id THEN
        RAISE EXCEPTION 'canvas_split member apps must belong to split context %', NEW.context_id;
    END IF;
    RETURN NEW;
END
$fn$;

CREATE TRIGGER canvas_split_validate_members_trigger
    BEFORE INSERT OR UPDATE OF context_id, left_app_id, right_app_id ON canvas_split
    FOR EACH ROW EXECUTE FUNCTION canvas_split_validate_members();

CREATE FUNCTION context_runtime_validate_refs() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
DECLARE
    found_context UUID;
BEGIN
    IF (coalesce(current_setting('electric.bypass_triggers', true), '') = 'true') THEN
        RETURN NEW;
    END IF;
    IF NEW.active_solo_app_id IS NOT NULL THEN
        SELECT context_id INTO found_context FROM canvas_app WHERE id = NEW.active_solo_app_id AND deleted = false;
        IF NOT FOUND THEN
            RAISE EXCEPTION 'context_runtime solo app % is missing or deleted', NEW.active_solo_app_id;
        END IF;
        IF found_context <> NEW.id THEN
            RAISE EXCEPTION 'context_runtime solo app must belong to context %', NEW.id;
        END IF;
    END IF;
    IF NEW.active_split_id IS NOT NULL THEN
        SELECT context_id INTO found_context FROM canvas_split WHERE id = NEW.active_split_id AND deleted = false;
        IF NOT FOUND THEN
            RAISE EXCEPTION 'context_runtime split % is missing or deleted', NEW.active_split_id;
        END IF;
        IF found_context <> NEW.id THEN
            RAISE EXCEPTION 'context_runtime split must belong to context %', NEW.id;
        END IF;
    END IF;
    RETURN NEW;
END
$fn$;

CREATE TRIGGER context_runtime_validate_refs_trigger
    BEFORE INSERT OR UPDATE OF active_split_id, active_solo_app_id, active_solo_side ON context_runtime
    FOR EACH ROW EXECUTE FUNCTION context_runtime_validate_refs();

CREATE FUNCTION context_runtime_clear_app_refs() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
BEGIN
    UPDATE context_runtime SET active_solo_app_id = NULL, active_solo_side = NULL
    WHERE active_solo_app_id = OLD.id;
    UPDATE context_runtime SET active_split_id = NULL
    WHERE active_split_id IN (SELECT s.id FROM canvas_split s WHERE s.left_app_id = OLD.id OR s.right_app_id = OLD.id);
    IF TG_OP = 'DELETE' THEN
        RETURN OLD;
    END IF;
    RETURN NEW;
END
$fn$;

CREATE TRIGGER context_runtime_clear_app_refs_before_delete
    BEFORE DELETE ON canvas_app
    FOR EACH ROW EXECUTE FUNCTION context_runtime_clear_app_refs();
CREATE TRIGGER context_runtime_clear_app_refs_after_soft_delete
    AFTER UPDATE OF deleted ON canvas_app
    FOR EACH ROW WHEN (OLD.deleted = false AND NEW.deleted = true)
    EXECUTE FUNCTION context_runtime_clear_app_refs();

CREATE FUNCTION canvas_split_delete_app_refs() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
BEGIN
    DELETE FROM canvas_split WHERE deleted = false AND (left_app_id = OLD.id OR right_app_id = OLD.id);
    RETURN NEW;
END
$fn$;

CREATE TRIGGER canvas_split_delete_app_refs_after_soft_delete
    AFTER UPDATE OF deleted ON canvas_app
    FOR EACH ROW WHEN (OLD.deleted = false AND NEW.deleted = true)
    EXECUTE FUNCTION canvas_split_delete_app_refs();

CREATE FUNCTION context_runtime_clear_split_refs() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
BEGIN
    UPDATE context_runtime SET active_split_id = NULL WHERE active_split_id = OLD.id;
    IF TG_OP = 'DELETE' THEN
        RETURN OLD;
    END IF;
    RETURN NEW;
END
$fn$;

CREATE TRIGGER context_runtime_clear_split_refs_before_delete
    BEFORE DELETE ON canvas_split
    FOR EACH ROW EXECUTE FUNCTION context_runtime_clear_split_refs();
CREATE TRIGGER context_runtime_clear_split_refs_after_soft_delete
    AFTER UPDATE OF deleted ON canvas_split
    FOR EACH ROW WHEN (OLD.deleted = false AND NEW.deleted = true)
    EXECUTE FUNCTION context_runtime_clear_split_refs();

-- Clean-up after a context's soft deletion (a replicated soft deletion never
-- runs the foreign keys' cascades) --------------------------------------------

CREATE FUNCTION context_delete_canvas_refs() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
BEGIN
    DELETE FROM context_runtime WHERE id = NEW.id;
    DELETE FROM canvas_split WHERE context_id = NEW.id AND deleted = false;
    DELETE FROM canvas_note WHERE context_id = NEW.id AND deleted = false;
    DELETE FROM canvas_app WHERE context_id = NEW.id AND deleted = false;
    RETURN NEW;
END
$fn$;

CREATE TRIGGER context_delete_canvas_refs_after_soft_delete
    AFTER UPDATE OF deleted ON context
    FOR EACH ROW WHEN (OLD.deleted = false AND NEW.deleted = true)
    EXECUTE FUNCTION context_delete_canvas_refs();

CREATE FUNCTION context_delete_local_refs() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
BEGIN
    DELETE FROM stage WHERE id = NEW.id;
    DELETE FROM messenger_notification WHERE context_id = NEW.id;
    RETURN NEW;
END
$fn$;

CREATE TRIGGER context_delete_local_refs_after_soft_delete
    AFTER UPDATE OF deleted ON context
    FOR EACH ROW WHEN (OLD.deleted = false AND NEW.deleted = true)
    EXECUTE FUNCTION context_delete_local_refs();

-- Messenger notifications and avatars ---------------------------------------

CREATE FUNCTION added_chat_delete_notifications() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
BEGIN
    DELETE FROM messenger_notification WHERE added_chat_ref = OLD.id;
    RETURN NEW;
END
$fn$;

CREATE TRIGGER added_chat_delete_notifications_after_soft_delete
    AFTER UPDATE OF deleted ON messenger_added_chat
    FOR EACH ROW WHEN (OLD.deleted = false AND NEW.deleted = true)
    EXECUTE FUNCTION added_chat_delete_notifications();

CREATE FUNCTION chat_delete_image_cache() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
BEGIN
    DELETE FROM image_cache WHERE kind = 'messenger-avatar' AND ref = OLD.id::text;
    IF TG_OP = 'DELETE' THEN
        RETURN OLD;
    END IF;
    RETURN NEW;
END
$fn$;

CREATE TRIGGER chat_delete_image_cache_after_soft_delete
    AFTER UPDATE OF deleted ON messenger_chat
    FOR EACH ROW WHEN (OLD.deleted = false AND NEW.deleted = true)
    EXECUTE FUNCTION chat_delete_image_cache();
CREATE TRIGGER chat_delete_image_cache_before_delete
    BEFORE DELETE ON messenger_chat
    FOR EACH ROW EXECUTE FUNCTION chat_delete_image_cache();

SELECT client_ensure_updated_at_triggers();

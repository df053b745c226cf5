-- The change log's trigger built both public forms of every updated row and
-- compared them, about 0.1 ms a row inside a live batch, also for updates of
-- bookkeeping columns only (the sent marks of a sync echo), which log
-- nothing. It now compares the public columns one by one, stops at the first
-- difference, and builds the public form only of a row it logs. It writes
-- the same rows as before.
CREATE OR REPLACE FUNCTION pool_change_log_handle() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
DECLARE
    v_batch_id TEXT := current_setting('brindlecourt.pool_change_batch_id', true);
    v_pool_name TEXT;
    is_snapshot BOOLEAN;
    id_column TEXT;
    context_column TEXT;
    old_row JSONB;
    new_row JSONB;
    old_scope UUID;
    new_scope UUID;
    old_deleted BOOLEAN := false;
    new_deleted BOOLEAN := false;
    scope_changed BOOLEAN := false;
    public_changed BOOLEAN := false;
BEGIN
    IF v_batch_id IS NULL OR v_batch_id = '' THEN
        RETURN NULL;
    END IF;
    v_pool_name := TG_ARGV[0];
    is_snapshot := TG_ARGV[1]::boolean;
    id_column := TG_ARGV[2];
    context_column := TG_ARGV[3];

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
                    pool_change_public_json(new_row, TG_ARGV[4:TG_NARGS - 1]));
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
    scope_changed := context_column <> '' AND old_scope IS DISTINCT FROM new_scope;
    IF scope_changed AND NOT old_deleted THEN
        INSERT INTO meta.pool_change_log (batch_id, table_name, pool_name, snapshot, op, row_id, context_id, row_json)
        VALUES (v_batch_id, TG_TABLE_NAME, v_pool_name, is_snapshot, 'DELETE', old_row ->> id_column, old_scope, NULL);
    END IF;
    IF NOT (old_deleted OR scope_changed) THEN
        -- Both rows have the same keys, so the public forms differ exactly
        -- where one public column's value does.
        FOR i IN 4 .. TG_NARGS - 1 LOOP
            IF (old_row -> TG_ARGV[i]) IS DISTINCT FROM (new_row -> TG_ARGV[i]) THEN
                public_changed := true;
                EXIT;
            END IF;
        END LOOP;
    END IF;
    IF old_deleted OR scope_changed OR public_changed THEN
        INSERT INTO meta.pool_change_log (batch_id, table_name, pool_name, snapshot, op, row_id, context_id, row_json)
        VALUES (v_batch_id, TG_TABLE_NAME, v_pool_name, is_snapshot, 'INSERT', new_row ->> id_column, new_scope,
                pool_change_public_json(new_row, TG_ARGV[4:TG_NARGS - 1]));
    END IF;
    RETURN NULL;
END
$fn$;

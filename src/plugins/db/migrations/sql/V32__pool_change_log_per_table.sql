-- The change log's trigger read every column of a written row through
-- to_jsonb of both whole rows (a note's whole content twice, for a sent mark
-- too) and built the public form with a query per logged row. Each pooled
-- table now gets a function of its own that names its columns, compares them
-- as the old one compared their JSON values, and builds only the public form
-- it logs; the trigger is not queued at all outside a live batch. The trigger
-- keeps its name and arguments (the pool catalogue) and writes the same rows.
-- A migration that drops a public column attaches its table again after.

-- A column of OLD or NEW (`side`) as SQL: whether the table has it, its
-- value, its type, and `same_sql` when comparing the values themselves gives
-- what comparing their JSON gave (the types whose equal values have equal
-- JSON and whose unequal values unequal JSON).
CREATE FUNCTION pool_change_column_sql(target_table REGCLASS, column_name TEXT, side TEXT,
                                       OUT present BOOLEAN, OUT value_sql TEXT, OUT type_name TEXT,
                                       OUT same_sql BOOLEAN)
LANGUAGE plpgsql STABLE AS $fn$
DECLARE
    column_type OID;
    column_collation OID;
BEGIN
    SELECT a.atttypid, a.attcollation INTO column_type, column_collation
    FROM pg_attribute a
    WHERE a.attrelid = target_table AND a.attname = column_name AND a.attnum > 0 AND NOT a.attisdropped;
    present := FOUND;
    IF NOT present THEN
        RETURN;
    END IF;
    value_sql := format('%s.%I', side, column_name);
    type_name := format_type(column_type, NULL);
    same_sql := column_type IN ('boolean'::regtype, 'smallint'::regtype, 'integer'::regtype, 'bigint'::regtype,
                                'real'::regtype, 'double precision'::regtype, 'numeric'::regtype, 'uuid'::regtype,
                                'timestamp with time zone'::regtype, 'timestamp without time zone'::regtype,
                                'date'::regtype, 'jsonb'::regtype)
        OR (column_type IN ('text'::regtype, 'character varying'::regtype)
            AND coalesce((SELECT collisdeterministic FROM pg_collation WHERE oid = column_collation), true));
END
$fn$;

-- The SQL of one side's value of `column_name` as the old trigger read it,
-- the text of its JSON (->>), or that text as a uuid with `as_uuid`; NULL
-- when the table has no such column.
CREATE FUNCTION pool_change_read_sql(target_table REGCLASS, column_name TEXT, side TEXT, as_uuid BOOLEAN)
RETURNS TEXT LANGUAGE plpgsql STABLE AS $fn$
DECLARE
    c RECORD;
    text_sql TEXT;
BEGIN
    IF column_name IS NULL OR column_name = '' THEN
        RETURN NULL;
    END IF;
    c := pool_change_column_sql(target_table, column_name, side);
    IF NOT c.present THEN
        RETURN NULL;
    END IF;
    IF as_uuid AND c.type_name = 'uuid' THEN
        RETURN c.value_sql;
    END IF;
    IF c.type_name IN ('uuid', 'text', 'character varying', 'boolean') THEN
        text_sql := format('%s::text', c.value_sql);
    ELSE
        text_sql := format('(to_jsonb(%s) #>> ''{}'')', c.value_sql);
    END IF;
    RETURN CASE WHEN as_uuid THEN text_sql || '::uuid' ELSE text_sql END;
END
$fn$;

CREATE OR REPLACE FUNCTION pool_change_attach_table(target_table REGCLASS, pool_name TEXT, snapshot BOOLEAN,
                                                    id_column TEXT, context_column TEXT, public_columns TEXT[])
RETURNS VOID LANGUAGE plpgsql AS $fn$
DECLARE
    target_schema TEXT;
    target_name TEXT;
    target_kind "char";
    trigger_args TEXT;
    handler TEXT;
    column_name TEXT;
    c RECORD;
    seen TEXT[] := '{}';
    pairs TEXT[] := '{}';
    parts TEXT[] := '{}';
    changes TEXT[] := '{}';
    public_sql TEXT;
    changed_sql TEXT;
    old_deleted TEXT;
    new_deleted TEXT;
    old_id TEXT;
    new_id TEXT;
    old_scope TEXT;
    new_scope TEXT;
    log_head TEXT;
    scope_block TEXT := '';
BEGIN
    SELECT n.nspname, c2.relname, c2.relkind INTO target_schema, target_name, target_kind
    FROM pg_class c2 JOIN pg_namespace n ON n.oid = c2.relnamespace
    WHERE c2.oid = target_table;
    IF target_kind IS NULL OR target_kind NOT IN ('r', 'p') THEN
        RAISE EXCEPTION 'pool_change_attach_table target % is not a table', target_table;
    END IF;
    handler := 'pool_change_log_' || target_schema || '_' || target_name;
    IF octet_length(handler) > 63 THEN
        -- Names are cut at 63 bytes: a long one is named by a hash of the
        -- whole, so two tables never share a function.
        handler := 'pool_change_log_' || md5(target_schema || '.' || target_name);
    END IF;

    SELECT string_agg(quote_literal(arg), ', ' ORDER BY position) INTO trigger_args
    FROM unnest(ARRAY[pool_name, CASE WHEN snapshot THEN 'true' ELSE 'false' END, id_column,
                      coalesce(context_column, '')] || coalesce(public_columns, '{}'::text[]))
         WITH ORDINALITY AS a (arg, position);

    -- The public form: the public columns the table has, each once.
    FOREACH column_name IN ARRAY coalesce(public_columns, '{}'::text[]) LOOP
        CONTINUE WHEN column_name = ANY (seen);
        seen := seen || column_name;
        c := pool_change_column_sql(target_table, column_name, 'NEW');
        CONTINUE WHEN NOT c.present;
        pairs := pairs || format('%L, %s', column_name, c.value_sql);
        IF c.same_sql THEN
            changes := changes || format('OLD.%1$I IS DISTINCT FROM NEW.%1$I', column_name);
        ELSE
            changes := changes || format('to_jsonb(OLD.%1$I) IS DISTINCT FROM to_jsonb(NEW.%1$I)', column_name);
        END IF;
    END LOOP;
    -- jsonb_build_object takes at most 100 arguments.
    FOR i IN 0 .. (coalesce(array_length(pairs, 1), 0) + 49) / 50 - 1 LOOP
        parts := parts || format('jsonb_build_object(%s)', array_to_string(pairs[i * 50 + 1 : i * 50 + 50], ', '));
    END LOOP;
    public_sql := coalesce(nullif(array_to_string(parts, ' || '), ''), '''{}''::jsonb');
    changed_sql := coalesce(nullif(array_to_string(changes, ' OR '), ''), 'false');

    c := pool_change_column_sql(target_table, 'deleted', 'OLD');
    IF c.present AND c.type_name = 'boolean' THEN
        old_deleted := 'coalesce(OLD.deleted, false)';
        new_deleted := 'coalesce(NEW.deleted, false)';
    ELSIF c.present THEN
        old_deleted := 'coalesce((to_jsonb(OLD.deleted) #>> ''{}'')::boolean, false)';
        new_deleted := 'coalesce((to_jsonb(NEW.deleted) #>> ''{}'')::boolean, false)';
    ELSE
        old_deleted := 'false';
        new_deleted := 'false';
    END IF;
    old_id := coalesce(pool_change_read_sql(target_table, id_column, 'OLD', false), 'NULL::text');
    new_id := coalesce(pool_change_read_sql(target_table, id_column, 'NEW', false), 'NULL::text');
    old_scope := coalesce(pool_change_read_sql(target_table, context_column, 'OLD', true), 'NULL::uuid');
    new_scope := coalesce(pool_change_read_sql(target_table, context_column, 'NEW', true), 'NULL::uuid');
    log_head := format('INSERT INTO meta.pool_change_log (batch_id, table_name, pool_name, snapshot, op, row_id, '
                       'context_id, row_json) VALUES (v_batch_id, TG_TABLE_NAME, %L, %L, ', pool_name,
                       CASE WHEN snapshot THEN 'true' ELSE 'false' END);
    IF old_scope <> 'NULL::uuid' THEN
        -- A row that moves leaves its old scope and comes into the new one.
        scope_block := format($block$
    IF %1$s IS DISTINCT FROM %2$s THEN
        IF NOT %3$s THEN
            %4$s'DELETE', %5$s, %1$s, NULL);
        END IF;
        %4$s'INSERT', %6$s, %2$s, %7$s);
        RETURN NULL;
    END IF;$block$, old_scope, new_scope, old_deleted, log_head, old_id, new_id, public_sql);
    END IF;

    EXECUTE format('DROP TRIGGER IF EXISTS z_pool_change_log_trigger ON %I.%I', target_schema, target_name);
    EXECUTE format($body$
CREATE OR REPLACE FUNCTION meta.%1$I() RETURNS TRIGGER LANGUAGE plpgsql AS $handler$
DECLARE
    v_batch_id TEXT := current_setting('brindlecourt.pool_change_batch_id', true);
BEGIN
    IF v_batch_id IS NULL OR v_batch_id = '' THEN
        RETURN NULL;
    END IF;
    IF TG_OP = 'DELETE' THEN
        %2$s'DELETE', %3$s, %4$s, NULL);
        RETURN NULL;
    END IF;
    IF TG_OP = 'INSERT' THEN
        IF NOT %5$s THEN
            %2$s'INSERT', %6$s, %7$s, %8$s);
        END IF;
        RETURN NULL;
    END IF;
    IF %5$s THEN
        IF NOT %9$s THEN
            %2$s'DELETE', %3$s, %4$s, NULL);
        END IF;
        RETURN NULL;
    END IF;%10$s
    IF %9$s OR %11$s THEN
        %2$s'INSERT', %6$s, %7$s, %8$s);
    END IF;
    RETURN NULL;
END
$handler$$body$, handler, log_head, old_id, old_scope, new_deleted, new_id, new_scope, public_sql, old_deleted,
        scope_block, changed_sql);
    EXECUTE format('CREATE TRIGGER z_pool_change_log_trigger AFTER INSERT OR UPDATE OR DELETE ON %I.%I '
                   'FOR EACH ROW WHEN (coalesce(current_setting(''brindlecourt.pool_change_batch_id'', true), '''') '
                   '<> '''') EXECUTE FUNCTION meta.%I(%s)',
                   target_schema, target_name, handler, trigger_args);
END
$fn$;

-- Every pooled table again, with the declaration its trigger carries.
DO $attach$
DECLARE
    declared RECORD;
    rest BYTEA;
    at INTEGER;
    args TEXT[];
BEGIN
    FOR declared IN
        SELECT t.tgrelid::regclass AS target, t.tgargs, t.tgnargs
        FROM pg_trigger t
        WHERE t.tgname = 'z_pool_change_log_trigger' AND NOT t.tgisinternal
        ORDER BY t.tgrelid
    LOOP
        rest := declared.tgargs;
        args := '{}';
        FOR i IN 1 .. declared.tgnargs LOOP
            at := position('\x00'::bytea IN rest);
            args := args || convert_from(substring(rest FROM 1 FOR at - 1), 'UTF8');
            rest := substring(rest FROM at + 1);
        END LOOP;
        PERFORM pool_change_attach_table(declared.target, args[1], args[2]::boolean, args[3], args[4],
                                         coalesce(args[5:], '{}'::text[]));
    END LOOP;
END
$attach$;

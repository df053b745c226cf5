-- Tells the front end when a context's app usage figures are stale. The
-- trigger arguments name the columns the figures depend on; the payload is
-- the context id. Notices reach listeners at commit, and identical ones of a
-- transaction are folded into one, so each touched context is told once.
CREATE FUNCTION canvas_app_usage_stats_notify() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
DECLARE
    -- TG_ARGV counts from 0; a plain array for pool_change_public_json.
    fact_columns TEXT[] := ARRAY(SELECT unnest(TG_ARGV));
    old_facts JSONB;
    new_facts JSONB;
BEGIN
    IF TG_OP <> 'INSERT' THEN
        old_facts := pool_change_public_json(to_jsonb(OLD), fact_columns);
    END IF;
    IF TG_OP <> 'DELETE' THEN
        new_facts := pool_change_public_json(to_jsonb(NEW), fact_columns);
    END IF;
    IF old_facts IS NOT DISTINCT FROM new_facts THEN
        RETURN NULL;
    END IF;
    -- Hidden and deleted apps are not in the figures: a change among them
    -- changes nothing. Usage events have no visibility.
    IF old_facts IS NOT NULL
       AND NOT coalesce((old_facts ->> 'deleted')::boolean, false)
       AND coalesce((old_facts ->> 'visible_on_canvas')::boolean, true) THEN
        PERFORM pg_notify('canvas_app_usage_stats_invalidated', old_facts ->> 'context_id');
    END IF;
    IF new_facts IS NOT NULL
       AND NOT coalesce((new_facts ->> 'deleted')::boolean, false)
       AND coalesce((new_facts ->> 'visible_on_canvas')::boolean, true) THEN
        PERFORM pg_notify('canvas_app_usage_stats_invalidated', new_facts ->> 'context_id');
    END IF;
    RETURN NULL;
END;
$fn$;

CREATE TRIGGER canvas_app_usage_stats_after_change
    AFTER INSERT OR DELETE OR UPDATE OF context_id, visible_on_canvas, created_at, deleted ON canvas_app
    FOR EACH ROW EXECUTE FUNCTION canvas_app_usage_stats_notify('context_id', 'visible_on_canvas', 'created_at', 'deleted');

CREATE TRIGGER usage_event_stats_after_change
    AFTER INSERT OR DELETE OR UPDATE OF context_id, entity_type, entity_id, event_type, occurred_at, deleted
    ON usage_event
    FOR EACH ROW EXECUTE FUNCTION canvas_app_usage_stats_notify('context_id', 'entity_type', 'entity_id',
        'event_type', 'occurred_at', 'deleted');

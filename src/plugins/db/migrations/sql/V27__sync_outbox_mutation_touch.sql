-- The generic updated_at trigger turns the old and the new row into jsonb
-- and looks up the table's generated columns on every row; the outbox marks
-- a whole batch of up to 1,000 mutations at a time, so that was most of the
-- cost of sending and settling a batch. The columns are compared directly
-- instead, leaving out the same ones as the generic trigger (updated_at and
-- modified_columns). The trigger keeps its name, so
-- client_ensure_updated_at_triggers leaves it alone.
CREATE FUNCTION sync_outbox_mutation_touch_updated_at() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
BEGIN
    IF (coalesce(current_setting('electric.syncing', true), '') = 'true') OR (coalesce(current_setting('electric.bypass_triggers', true), '') = 'true') THEN
        RETURN NEW;
    END IF;
    IF (OLD.client_mutation_id, OLD.client_batch_id, OLD.user_id, OLD.table_key, OLD.op, OLD.pk_json, OLD.pk_hash,
        OLD.values_hash, OLD.status, OLD.response_json, OLD.created_at, OLD.accepted_at, OLD.echoed_at,
        OLD.last_error)
       IS DISTINCT FROM
       (NEW.client_mutation_id, NEW.client_batch_id, NEW.user_id, NEW.table_key, NEW.op, NEW.pk_json, NEW.pk_hash,
        NEW.values_hash, NEW.status, NEW.response_json, NEW.created_at, NEW.accepted_at, NEW.echoed_at,
        NEW.last_error) THEN
        NEW.updated_at := now();
    END IF;
    RETURN NEW;
END
$fn$;

DROP TRIGGER IF EXISTS a_client_touch_updated_at ON sync_outbox_mutation;
CREATE TRIGGER a_client_touch_updated_at BEFORE UPDATE ON sync_outbox_mutation
    FOR EACH ROW EXECUTE FUNCTION sync_outbox_mutation_touch_updated_at();
